// A strict reader of JSON texts for tests: whether a text is one whole JSON value, and the value
// as a tree to look things up in. Header-only, platform-free; exceptions are fine here.
//
//   json::Value page;
//   ASSERT_TRUE(json::parse(text, page)) << text;
//   page["applications"][0]["processes"].size()
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace json {

// The kind tells which of the other fields holds the value; the rest keep their defaults.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // A missing member or item reads as null.
  const Value& operator[](const std::string& name) const {
    // One shared null outlives the call, so the reference stays good and lookups can be chained
    // through missing names without a check at each step.
    static const Value none;
    auto it = members.find(name);
    return it == members.end() ? none : it->second;
  }
  const Value& operator[](size_t i) const {
    static const Value none;
    return i < items.size() ? items[i] : none;
  }
  // Texts, numbers and other scalars have no members and so give 0.
  size_t size() const { return kind == Kind::Array ? items.size() : members.size(); }
  bool isNull() const { return kind == Kind::Null; }
};

// Recursive descent over the text, with one method for each form of value. at_ is the next unread
// character, and a method that succeeds leaves it just past what it read. A failure ends the whole
// parse and may leave the result partly filled. The text is held by reference and must outlive the
// reader.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  // Blanks may follow the value but nothing else may: "1 2" fails because at_ stops at the 2.
  bool whole(Value& out) {
    if (!value(out)) return false;
    blanks();
    return at_ == s_.size();
  }

 private:
  const std::string& s_;
  size_t at_ = 0;

  void blanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  // Moves at_ only on a match, so the caller can try another word at the same place.
  bool literal(const char* word) {
    const std::string w(word);
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool value(Value& out) {
    blanks();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"') {
      out.kind = Value::Kind::String;
      return string(out.text);
    }
    if (literal("true") || literal("false")) {
      out.kind = Value::Kind::Bool;
      out.boolean = s_[at_ - 2] == 'u';  // tr(u)e, fal(s)e
      return true;
    }
    // Nothing is set here: the caller's Value must be a fresh one, whose kind is already Null.
    if (literal("null")) return true;
    return number(out);
  }
  bool number(Value& out) {
    const size_t from = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[at_]))) return false;
    // A leading zero may not be followed by a digit: 01 is refused, while 0 and 0.5 pass.
    if (s_[at_] == '0' && at_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_ + 1]))) return false;
    while (at_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[at_])) || std::strchr(".eE+-", s_[at_])))
      ++at_;
    out.kind = Value::Kind::Number;
    out.number = std::strtod(s_.substr(from, at_ - from).c_str(), nullptr);
    return true;
  }
  // Expects at_ on the opening quote and steps over it unchecked, so callers test for it first.
  // The text is appended to out, and running out of input before the closing quote is a failure.
  bool string(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // a control character must be escaped
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      // The two strings run in parallel: 'n' is at index 5 of the first, and index 5 of the second
      // is a newline.
      static const std::string kSimple = "\"\\/bfnrt", kMeaning = "\"\\/\b\f\n\r\t";
      if (kSimple.find(e) != std::string::npos) {
        out += kMeaning[kSimple.find(e)];
      } else if (e == 'u' && at_ + 4 <= s_.size()) {
        // All four digits are checked first because strtoul would also take blanks or a sign, or
        // stop early without complaint.
        for (size_t i = 0; i < 4; ++i)
          if (!std::isxdigit(static_cast<unsigned char>(s_[at_ + i]))) return false;
        const unsigned code = static_cast<unsigned>(std::strtoul(s_.substr(at_, 4).c_str(), nullptr, 16));
        at_ += 4;
        // Code points as UTF-8 (the pages use only those below 0x100).
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
      } else {
        return false;
      }
    }
    return false;
  }
  bool array(Value& out) {
    out.kind = Value::Kind::Array;
    ++at_;
    blanks();
    // The empty array is settled here because value() refuses a ']'. For the same reason "[1,]"
    // fails after its comma.
    if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
    while (true) {
      // The item is added first and then filled in place; nested arrays grow their own items, so
      // this reference stays valid.
      out.items.emplace_back();
      if (!value(out.items.back())) return false;
      blanks();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == ']') return ++at_, true;
      if (s_[at_++] != ',') return false;
    }
  }
  bool object(Value& out) {
    out.kind = Value::Kind::Object;
    ++at_;
    blanks();
    if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
    while (true) {
      blanks();
      std::string name;
      if (at_ >= s_.size() || s_[at_] != '"' || !string(name)) return false;
      if (out.members.count(name)) return false;  // a name twice is a fault of the page
      blanks();
      if (at_ >= s_.size() || s_[at_++] != ':') return false;
      // Indexing creates the member, which is how the check above finds a repeated name later.
      if (!value(out.members[name])) return false;
      blanks();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == '}') return ++at_, true;
      if (s_[at_++] != ',') return false;
    }
  }
};

inline bool parse(const std::string& text, Value& out) { return Reader(text).whole(out); }

}  // namespace json
