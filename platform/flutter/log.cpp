/*
 * Writes one line to stderr, prefixed "flutter: ", with its control characters escaped.
 */
#include "platform/flutter/log.h"

#include <cstdio>

#include "platform/foundation/text.h"

namespace flutter {

void FlutterLog(const std::string& line) {
  std::fprintf(stderr, "flutter: %s\n", fnd::EscapeControlCharacters(line).c_str());
}

}  // namespace flutter
