#include "platform/cloud/xml.h"

#include <cstdint>

namespace cloud {

namespace {

constexpr size_t kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view doc) : doc_(doc) {}

  Result<XmlElement> document() {
    skip_misc();
    if (!at('<')) return fail("no root element");
    auto root = element(0);
    if (!root) return root;
    skip_misc();
    if (pos_ != doc_.size()) return fail("content after the root element");
    return root;
  }

 private:
  bool at(char c) const { return pos_ < doc_.size() && doc_[pos_] == c; }
  bool starts(std::string_view s) const { return doc_.substr(pos_, s.size()) == s; }
  std::unexpected<Error> fail(std::string_view what) const {
    return std::unexpected(
        Error::parse("xml: " + std::string(what) + " at byte " + std::to_string(pos_)));
  }

  void skip_space() {
    while (pos_ < doc_.size() &&
           (doc_[pos_] == ' ' || doc_[pos_] == '\n' || doc_[pos_] == '\r' || doc_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Skips until after `end`; false when it never comes.
  bool skip_past(std::string_view end) {
    size_t found = doc_.find(end, pos_);
    if (found == std::string_view::npos) return false;
    pos_ = found + end.size();
    return true;
  }

  void skip_misc() {
    while (true) {
      skip_space();
      if (starts("<?")) {
        if (!skip_past("?>")) pos_ = doc_.size();
      } else if (starts("<!--")) {
        if (!skip_past("-->")) pos_ = doc_.size();
      } else if (starts("<!")) {
        if (!skip_past(">")) pos_ = doc_.size();
      } else {
        return;
      }
    }
  }

  static bool name_char(char c) {
    return c != ' ' && c != '>' && c != '/' && c != '\n' && c != '\r' && c != '\t' && c != '=';
  }

  Result<XmlElement> element(size_t depth) {
    if (depth > kMaxDepth) return fail("elements nested too deeply");
    ++pos_;  // '<'
    XmlElement out;
    size_t start = pos_;
    while (pos_ < doc_.size() && name_char(doc_[pos_])) ++pos_;
    out.name = std::string(doc_.substr(start, pos_ - start));
    if (out.name.empty()) return fail("empty element name");
    // Attributes: skipped, quoted values may hold '>'.
    while (pos_ < doc_.size() && !at('>') && !starts("/>")) {
      char c = doc_[pos_];
      if (c == '"' || c == '\'') {
        size_t close = doc_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return fail("unterminated attribute");
        pos_ = close + 1;
      } else {
        ++pos_;
      }
    }
    if (pos_ >= doc_.size()) return fail("unterminated tag");
    if (starts("/>")) {
      pos_ += 2;
      return out;
    }
    ++pos_;  // '>'
    while (true) {
      if (pos_ >= doc_.size()) return fail("unterminated element " + out.name);
      if (starts("</")) {
        pos_ += 2;
        size_t name_start = pos_;
        while (pos_ < doc_.size() && name_char(doc_[pos_])) ++pos_;
        if (doc_.substr(name_start, pos_ - name_start) != out.name) {
          return fail("mismatched end tag for " + out.name);
        }
        skip_space();
        if (!at('>')) return fail("bad end tag");
        ++pos_;
        return out;
      }
      if (starts("<![CDATA[")) {
        pos_ += 9;
        size_t end = doc_.find("]]>", pos_);
        if (end == std::string_view::npos) return fail("unterminated CDATA");
        out.text += doc_.substr(pos_, end - pos_);
        pos_ = end + 3;
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return fail("unterminated comment");
      } else if (starts("<?")) {
        if (!skip_past("?>")) return fail("unterminated instruction");
      } else if (at('<')) {
        auto child = element(depth + 1);
        if (!child) return child;
        out.children.push_back(std::move(*child));
      } else {
        size_t end = doc_.find('<', pos_);
        if (end == std::string_view::npos) end = doc_.size();
        auto text = decode(doc_.substr(pos_, end - pos_));
        if (!text) return std::unexpected(text.error());
        out.text += *text;
        pos_ = end;
      }
    }
  }

  Result<std::string> decode(std::string_view raw) const {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out.push_back(raw[i]);
        continue;
      }
      size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return fail("unterminated entity");
      std::string_view entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "amp")
        out += '&';
      else if (entity == "lt")
        out += '<';
      else if (entity == "gt")
        out += '>';
      else if (entity == "quot")
        out += '"';
      else if (entity == "apos")
        out += '\'';
      else if (entity.size() > 1 && entity[0] == '#') {
        uint32_t code = 0;
        bool hex = entity[1] == 'x' || entity[1] == 'X';
        std::string_view digits = entity.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return fail("bad character reference");
        for (char c : digits) {
          int v = (c >= '0' && c <= '9')          ? c - '0'
                  : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                  : -1;
          if (v < 0) return fail("bad character reference");
          code = code * (hex ? 16 : 10) + uint32_t(v);
        }
        if (code > 0x10FFFF) return fail("bad character reference");
        append_utf8(out, code);
      } else {
        return fail("unknown entity");
      }
      i = semi;
    }
    return out;
  }

  static void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out.push_back(char(code));
    } else if (code < 0x800) {
      out.push_back(char(0xC0 | (code >> 6)));
      out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(char(0xE0 | (code >> 12)));
      out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(char(0x80 | (code & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (code >> 18)));
      out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(char(0x80 | (code & 0x3F)));
    }
  }

  std::string_view doc_;
  size_t pos_ = 0;
};

}  // namespace

const XmlElement* XmlElement::find(std::string_view child) const {
  for (const auto& c : children) {
    if (c.name == child) return &c;
  }
  return nullptr;
}

std::optional<std::string> XmlElement::child_text(std::string_view child) const {
  const XmlElement* found = find(child);
  if (!found) return std::nullopt;
  return found->text;
}

std::vector<const XmlElement*> XmlElement::find_all(std::string_view child) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children) {
    if (c.name == child) out.push_back(&c);
  }
  return out;
}

Result<XmlElement> parse_xml(std::string_view document) {
  return Parser(document).document();
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace cloud
