// Served event-editing programs for the tests of the real program: a Program message written in
// the script tests' notation, and the length-delimited field that carries it in a configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/proto/message_base.h"
#include "analytics/proto/messages.h"
#include "analytics/script/script_test_support.h"

namespace {

// A length-delimited field: `tag` (one byte) and `body`.
inline fnd::Data WithTag(uint8_t tag, const fnd::Data& body) {
  fnd::Data out = {tag};
  APMPAppendVarint(&out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The Program message of `statements` in the test notation.
inline fnd::Data ProgramBytes(const std::string& statements) {
  auto program = APMPBProgram::initWithMessageInfo(nullptr);
  fnd::Array entities;
  for (const auto& entity : script_test::Program(statements)) {
    entities.emplace_back(std::shared_ptr<fnd::Record>(entity));
  }
  NANOSetArray(program.get(), APMPBProgram::kEntities, &entities);
  return program->protoBuffer().value_or(fnd::Data());
}

}  // namespace
