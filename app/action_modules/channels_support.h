// Small helpers that the channel actions' sources share.
#pragma once

#include "app/expressions_parser.h"
#include "app/json.h"
#include "app/text.h"

#include <QString>

#include <string>
#include <string_view>

namespace tracemill::channel_support {

inline QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string str(const QString& text) { return text.toStdString(); }

// A settings key's value, or nullptr when the key (or the mapping) is absent.
inline const Json* settings_value(const Json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

// A member of a mapping as text: a string itself, another value its text
// form, an absent member (or a value that is no mapping) the empty text.
inline std::string member_text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  return it->is_string() ? it->get<std::string>() : json_text_form(*it);
}

inline std::string trimmed(std::string_view text) { return std::string(strip_unicode_space(text)); }

// Names that compare without regard to letter case compare by full case folding.
inline std::string folded(std::string_view text) { return fold_case(text); }

}  // namespace tracemill::channel_support
