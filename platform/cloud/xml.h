#pragma once

// A small reader of the XML that the storage services answer with: elements, their text
// and their children; attributes, comments, processing instructions and doctype are
// skipped; the five predefined entities, numeric character references and CDATA are
// decoded. Namespaces are not interpreted (element names keep any prefix).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud/error.h"

namespace cloud {

struct XmlElement {
  std::string name;
  std::string text;  // the element's own text, concatenated and decoded
  std::vector<XmlElement> children;

  // The first child named `child`, or null.
  const XmlElement* find(std::string_view child) const;
  // The text of the first child named `child`.
  std::optional<std::string> child_text(std::string_view child) const;
  // Every child named `child`.
  std::vector<const XmlElement*> find_all(std::string_view child) const;
};

Result<XmlElement> parse_xml(std::string_view document);

// Escapes text for use inside an element.
std::string xml_escape(std::string_view text);

}  // namespace cloud
