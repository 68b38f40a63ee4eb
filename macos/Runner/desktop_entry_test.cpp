// The desktop entry that makes the program the handler of the application's URL schemes
// (quellmark.desktop beside this file): it reads as a desktop entry and lists exactly the schemes
// the bundle's Info.plist declares.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/foundation/property_list.h"

namespace {

std::string SourceDir() {
  const char* dir = std::getenv("QUELLMARK_SOURCE_DIR");
  return dir ? dir : QUELLMARK_SOURCE_DIR;
}

// A desktop entry file: its groups in order, each a map of its keys. Comments and blank lines are
// skipped; a line that is none of these, or a key given twice in a group, fails the test.
using Groups = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;
Groups ReadDesktopEntry(const std::string& path) {
  Groups groups;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      groups.emplace_back(line.substr(1, line.size() - 2), std::map<std::string, std::string>());
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || groups.empty()) {
      ADD_FAILURE_AT(path.c_str(), number) << "not a key line: " << line;
      continue;
    }
    const std::string key = line.substr(0, eq);
    for (char c : key) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-') << line;
    }
    EXPECT_TRUE(groups.back().second.emplace(key, line.substr(eq + 1)).second) << "twice: " << key;
  }
  return groups;
}

TEST(DesktopEntryTest, ItHandlesTheSchemesTheBundleDeclares) {
  const Groups groups = ReadDesktopEntry(SourceDir() + "/macos/Runner/quellmark.desktop");
  ASSERT_FALSE(groups.empty());
  ASSERT_EQ(groups[0].first, "Desktop Entry");
  const std::map<std::string, std::string>& entry = groups[0].second;
  EXPECT_EQ(entry.count("Name"), 1u);
  EXPECT_EQ(entry.count("Type") ? entry.at("Type") : "", "Application");
  // The program, given the one URL it is to open.
  EXPECT_EQ(entry.count("Exec") ? entry.at("Exec") : "", "quellmark %u");

  std::set<std::string> listed;
  const std::string types = entry.count("MimeType") ? entry.at("MimeType") : "";
  EXPECT_EQ(types.back(), ';');
  for (size_t start = 0; start < types.size();) {
    const size_t end = types.find(';', start);
    listed.insert(types.substr(start, end - start));
    start = end == std::string::npos ? types.size() : end + 1;
  }

  std::set<std::string> declared;
  auto info = fnd::PropertyList::ReadFile(SourceDir() + "/macos/Runner/Resources/Info.plist");
  ASSERT_TRUE(info && info->dictionary());
  const fnd::Value* urlTypes = info->dictionary()->find(fnd::Value("CFBundleURLTypes"));
  ASSERT_TRUE(urlTypes && urlTypes->array());
  for (const fnd::Value& type : *urlTypes->array()) {
    ASSERT_TRUE(type.dictionary());
    const fnd::Value* schemes = type.dictionary()->find(fnd::Value("CFBundleURLSchemes"));
    ASSERT_TRUE(schemes && schemes->array());
    for (const fnd::Value& scheme : *schemes->array()) {
      std::string lowered = scheme.asString();  // Scheme names are case-insensitive.
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      declared.insert("x-scheme-handler/" + lowered);
    }
  }
  EXPECT_FALSE(declared.empty());
  EXPECT_EQ(listed, declared);
}

}  // namespace
