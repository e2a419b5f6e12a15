// The map-file writer: a re-read template with new constant values, or a
// generated file with the four standard tables.
#include "app/action_modules/files.h"

#include "app/action_modules/files_p.h"
#include "app/actions.h"
#include "app/afr_target.h"
#include "app/atomic_write.h"
#include "app/ecm/extract_maps.h"
#include "app/errors.h"
#include "app/gui/dialogs.h"
#include "app/gui/gui_main.h"

#include <QFile>
#include <QXmlStreamReader>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace tracemill {

namespace fs = std::filesystem;

namespace {

// XML binds this namespace to the prefix xml without a declaration, so the template copy gives it
// no ns number of its own.
constexpr char16_t XML_NAMESPACE[] = u"http://www.w3.org/XML/1998/namespace";

// One of the tables a generated map file holds.
bool is_standard_table(const std::string& name) {
  for (const auto& entry : MAP_FILE_NAMES)
    if (name == entry.second) return true;
  return false;
}

// Text escapes &, < and >; an attribute value also its quote and the white
// space a reader would otherwise normalise away.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  // Working byte by byte is enough for UTF-8: the escaped characters are all ASCII, and no byte of
  // a multi-byte character has an ASCII value.
  for (char c : text) {
    const char* entity = nullptr;
    switch (c) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        if (attribute) entity = "&quot;";
        break;
      case '\r':
        if (attribute) entity = "&#13;";
        break;
      case '\n':
        if (attribute) entity = "&#10;";
        break;
      case '\t':
        if (attribute) entity = "&#09;";
        break;
      default:
        break;
    }
    if (entity != nullptr)
      out += entity;
    else
      out += c;
  }
}

void append_escaped_text(std::string& out, std::string_view text) { append_escaped(out, text, false); }

void append_escaped_attribute(std::string& out, std::string_view value) { append_escaped(out, value, true); }

// Writes elements as events; an element that gets neither text nor a child
// closes as an empty-element tag.
class XmlOut {
 public:
  XmlOut() { out_ = "<?xml version='1.0' encoding='utf-8'?>\n"; }

  // The tag is left open so that attributes can follow. An open parent tag is closed first,
  // because this element is its content.
  void start(std::string_view name) {
    close_start_tag();
    out_ += '<';
    out_ += name;
    start_tag_open_ = true;
  }
  // Valid only after start() and before any text, child or end() of the same element. Nothing
  // checks this, and a later call would put the attribute into the content.
  void attribute(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    append_escaped_attribute(out_, value);
    out_ += '"';
  }
  void text(std::string_view text) {
    // Returning before the start tag is closed lets an element with empty text still end as an
    // empty-element tag.
    if (text.empty()) return;
    close_start_tag();
    append_escaped_text(out_, text);
  }
  void end(std::string_view name) {
    // A tag still open here belongs to the element being ended, since any text or child would have
    // closed it. An element "a" without content thus becomes <a />.
    if (start_tag_open_) {
      out_ += " />";
      start_tag_open_ = false;
      return;
    }
    out_ += "</";
    out_ += name;
    out_ += '>';
  }
  // Moves the buffer out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  void close_start_tag() {
    if (!start_tag_open_) return;
    out_ += '>';
    start_tag_open_ = false;
  }

  std::string out_;
  // True from start() until the first text, child or end() completes the tag.
  bool start_tag_open_ = false;
};

std::string utf8(QStringView text) { return text.toUtf8().toStdString(); }

// Recurses depth first. The tail is the text that follows the element's closing tag, so it is
// written after end() and becomes part of the parent's content.
void write_element(XmlOut& out, const MapFileElement& element) {
  out.start(element.tag);
  for (const auto& [name, value] : element.attributes) out.attribute(name, value);
  out.text(element.text);
  for (const MapFileElement& child : element.children) write_element(out, child);
  out.end(element.tag);
  out.text(element.tail);
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// A line feed and two spaces per level.
std::string indentation(std::size_t level) {
  // The string is made one longer than the spaces need, and its first character becomes the line
  // feed: level 2 gives a line feed and four spaces.
  std::string text(2 * level + 1, ' ');
  text[0] = '\n';
  return text;
}

// Two spaces per level; leaves keep their text.
void indent_children(MapFileElement& element, std::size_t level) {
  // The element must have at least one child, because back() is used below. The recursion keeps to
  // this by entering only children that have children themselves.
  const std::string child_indentation = indentation(level + 1);
  if (blank(element.text)) element.text = child_indentation;
  for (MapFileElement& child : element.children) {
    if (!child.children.empty()) indent_children(child, level + 1);
    // A tail places whatever comes next, here the following sibling at the same depth. Only blank
    // tails are replaced, so real text between elements survives.
    if (blank(child.tail)) child.tail = child_indentation;
  }
  // After the last child comes the parent's closing tag, which belongs one level further out than
  // the children.
  if (blank(element.children.back().tail)) element.children.back().tail = indentation(level);
}

// One table row on one line, with no space after the last value. An empty row gives empty text.
std::string joined_values(const std::vector<double>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    text += FileActions::_format_map_file_value(values[i]);
  }
  return text;
}

// The stem without "ECU-", cut to five characters.
std::string signature_of(const fs::path& source) {
  const std::string stem = source.stem().string();
  std::string kept;
  for (std::size_t at = 0; at < stem.size();) {
    // The marker is dropped wherever it stands, not just at the front. "ECU-ABCDE12.msq" has the
    // stem "ECU-ABCDE12", keeps "ABCDE12" and ends as "ABCDE". Near the end of the stem, compare
    // sees fewer than four characters and does not match.
    if (stem.compare(at, 4, "ECU-") == 0) {
      at += 4;
    } else {
      kept += stem[at++];
    }
  }
  return _first_characters(kept, 5);
}

QByteArray read_template(const fs::path& path) {
  // Opening a pipe would wait for a writer, and the window with it.
  if (const std::string reason = why_not_a_regular_file(path); !reason.empty())
    throw IoError("Could not read map file " + path.string() + ": " + reason);
  QFile file(_path_text(path));
  if (!file.open(QIODevice::ReadOnly))
    throw IoError("Could not read map file " + path.string() + ": " + file.errorString().toStdString());
  QByteArray bytes = file.readAll();
  // readAll has no failure result of its own, so without this test a partial read would pass for
  // the whole template.
  if (file.error() != QFileDevice::NoError)
    throw IoError("Could not read map file " + path.string() + ": " + file.errorString().toStdString());
  return bytes;
}

// A rows or cols attribute that plainly gives a count other than `count`.
bool says_other_count(QStringView attribute, std::size_t count) {
  // A missing attribute or one that is no number leaves ok false and does not count as a mismatch.
  // For a count of 12, " 12 " and "abc" give false and "13" gives true.
  bool ok = false;
  const qlonglong said = attribute.trimmed().toLongLong(&ok);
  return ok && said != static_cast<qlonglong>(count);
}

[[noreturn]] void throw_xml_error(const QXmlStreamReader& xml, const fs::path& path) {
  throw InvalidValueError(
      "Map file " + path.string() + " is not well-formed: " + xml.errorString().toStdString() + ": line " +
      std::to_string(xml.lineNumber()) + ", column " + std::to_string(xml.columnNumber()));
}

}  // namespace

std::string FileActions::_format_map_file_value(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Also catches negative zero, which to_chars would write with its sign.
  if (value == 0.0) return "0";
  // The longest case is the largest double written in full, 309 digits and a sign, so the
  // conversion cannot run out of room and its error code needs no test.
  char buffer[400];
  std::to_chars_result written;
  // Whole numbers keep all their digits, as six significant ones would turn 1234567 into
  // 1.23457e+06. Other values are cut to six: 12.3456789 becomes 12.3457. to_chars ignores the
  // locale, so the decimal separator stays a point.
  if (std::trunc(value) == value)
    written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
  else
    written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return std::string(buffer, written.ptr);
}

// Writes one value per line: 10 and 20.5 give a line feed, an indented 10, a line feed, an
// indented 20.5 and a final line feed. The constant has no children, so indent_children leaves
// this text alone.
void FileActions::_append_axis_constant(MapFileElement& parent, const std::string& name,
                                        const std::vector<double>& values, const std::string& units) {
  MapFileElement constant;
  constant.tag = "constant";
  constant.attributes = {{"name", name}, {"rows", std::to_string(values.size())}, {"units", units}};
  constant.text = "\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) constant.text += '\n';
    constant.text += "      " + _format_map_file_value(values[i]);
  }
  constant.text += '\n';
  parent.children.push_back(std::move(constant));
}

std::string _generated_map_file_text(const MapFileData& map_file_data) {
  // The namespace is written as a plain xmlns attribute on the root, which places the elements
  // below it in that namespace without prefixes.
  MapFileElement root{"msq", {{"xmlns", MAP_FILE_NAMESPACE}}, {}, {}, {}};
  root.children.push_back({"bibliography", {{"author", "tracemill"}, {"writeDate", ""}}, {}, {}, {}});
  root.children.push_back(
      {"versionInfo",
       {{"fileFormat", "4"}, {"nPages", "1"}, {"signature", signature_of(map_file_data.path)}},
       {},
       {},
       {}});
  MapFileElement page{"page", {{"number", "0"}}, {}, {}, {}};
  page.children.push_back({"constant", {{"name", "z_factor"}}, "4.00", {}, {}});
  int index = 0;
  for (const char* name : {"veBins1", "veBins2", "advTable1", "advTable2"}) {
    const MapData* map = map_file_data.maps.find(name);
    if (map == nullptr) continue;
    // Counted only for maps that are present, so the axis numbers run without gaps: if veBins1 is
    // absent, veBins2 gets tpsBins1 and rpmBins1.
    const std::string number = std::to_string(++index);
    FileActions::_append_axis_constant(page, "tpsBins" + number, map->row_bins, map->row_units);
    FileActions::_append_axis_constant(page, "rpmBins" + number, map->col_bins, map->col_units);
    MapFileElement table;
    table.tag = "constant";
    // The first row stands for the width of the table. An empty table gives 0, as front() must not
    // be called on it.
    const std::size_t cols = map->values.empty() ? 0 : map->values.front().size();
    table.attributes = {{"name", name},
                        {"rows", std::to_string(map->values.size())},
                        {"cols", std::to_string(cols)},
                        {"units", map->units}};
    table.text = "\n";
    for (std::size_t r = 0; r < map->values.size(); ++r) {
      if (r > 0) table.text += '\n';
      table.text += "      " + joined_values(map->values[r]);
    }
    table.text += '\n';
    page.children.push_back(std::move(table));
  }
  root.children.push_back(std::move(page));
  // Done once the tree is complete, because the last child of an element gets a different tail.
  // The root and the page both have children at this point, as indent_children requires.
  indent_children(root, 0);
  XmlOut out;
  write_element(out, root);
  return out.take();
}

// Copies the template element by element and swaps in new text for constants that match a map by
// name and size. The names replaced are added to written, which may be null. A template that
// cannot be read or parsed throws, and no partial text is returned.
std::string _map_file_template_text(const fs::path& template_path, const MapSet& maps,
                                    std::set<std::string>* written) {
  const QByteArray bytes = read_template(template_path);

  // First pass: which namespaces the elements and attributes use, in the
  // order met; the prefixes are declared on the root, so all are needed first.
  std::vector<QString> namespaces;
  // From a namespace to its index in namespaces, which is also the number in its prefix: the first
  // one met becomes ns0, the next ns1.
  std::map<QString, std::size_t> prefix_of;
  {
    QXmlStreamReader xml(bytes);
    auto note = [&](QStringView uri) {
      if (uri.isEmpty() || uri == QStringView(XML_NAMESPACE)) return;
      const QString key = uri.toString();
      // emplace succeeds only the first time a namespace is met, which keeps the list free of
      // duplicates.
      if (prefix_of.emplace(key, namespaces.size()).second) namespaces.push_back(key);
    };
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement) continue;
      note(xml.namespaceUri());
      for (const QXmlStreamAttribute& attribute : xml.attributes()) note(attribute.namespaceUri());
    }
    // atEnd() is also true after a parse error, so the end of the loop alone does not mean the
    // document was well-formed.
    if (xml.hasError()) throw_xml_error(xml, template_path);
  }
  // Names without a namespace stay bare. The lookup with at() finds its entry because both passes
  // parse the same bytes and the first one noted each namespace.
  auto qualified = [&](QStringView uri, QStringView name) {
    if (uri.isEmpty()) return utf8(name);
    if (uri == QStringView(XML_NAMESPACE)) return "xml:" + utf8(name);
    return "ns" + std::to_string(prefix_of.at(uri.toString())) + ":" + utf8(name);
  };

  struct Open {
    std::string name;
    const MapData* replaced = nullptr;  // a constant that takes a map's values
    bool text_written = false;
  };
  // The elements now open, root first. Text and end events refer to the last entry.
  std::vector<Open> stack;
  XmlOut out;
  auto write_replacement = [&](Open& open) {
    // Called at the first child and again at the end tag, so the flag keeps the values from being
    // written twice.
    if (open.replaced == nullptr || open.text_written) return;
    open.text_written = true;
    std::string text;
    for (const std::vector<double>& row : open.replaced->values) {
      for (double value : row) {
        if (!text.empty()) text += ' ';
        text += FileActions::_format_map_file_value(value);
      }
    }
    out.text(text);
  };

  // Without entities the text copied from the template cannot outgrow it; the
  // template is read again at save time, so a file changed on disk since could
  // declare entities that expand without bound.
  const std::size_t copy_limit = 4 * static_cast<std::size_t>(bytes.size()) + (std::size_t{1} << 20);
  // Counts the text and attribute values copied, in the UTF-16 units of the reader. A template of
  // 100,000 bytes has a limit of 400,000 + 1,048,576 = 1,448,576.
  std::size_t copied = 0;
  auto count_copied = [&](qsizetype length) {
    copied += static_cast<std::size_t>(length);
    if (copied > copy_limit)
      throw InvalidValueError("Map file " + template_path.string() +
                              " expands its XML entities too far to be saved");
  };

  QXmlStreamReader xml(bytes);
  // Only elements, attributes and text are carried over. Comments, processing instructions and the
  // DTD match no branch below and are dropped.
  while (!xml.atEnd()) {
    const QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      // A child is about to open, so the new values of the enclosing constant have to go out
      // first, in the place where its text began.
      if (!stack.empty()) write_replacement(stack.back());
      Open open;
      open.name = qualified(xml.namespaceUri(), xml.name());
      // Kept in a local because rows and cols below are views into its strings.
      const QXmlStreamAttributes attributes = xml.attributes();
      if (!stack.empty() && xml.name() == u"constant") {
        std::string name;
        QStringView rows, cols;
        for (const QXmlStreamAttribute& attribute : attributes) {
          // The name and sizes are looked for among attributes without a namespace only, so a
          // prefixed one cannot be mistaken for them.
          if (!attribute.namespaceUri().isEmpty()) continue;
          if (attribute.name() == u"name") name = utf8(attribute.value());
          if (attribute.name() == u"rows") rows = attribute.value();
          if (attribute.name() == u"cols") cols = attribute.value();
        }
        const MapData* map = maps.find(name);
        // A template changed since loading may hold the name with another
        // size: the values would not fit its rows and columns.
        if (map != nullptr && !says_other_count(rows, map->values.size()) &&
            !says_other_count(cols, map->values.empty() ? 0 : map->values.front().size())) {
          open.replaced = map;
          if (written != nullptr) written->insert(name);
        }
      }
      out.start(open.name);
      // The reader reports names already resolved, so the original prefixes are replaced by
      // numbered ones, all declared on the root before any descendant uses them.
      if (stack.empty()) {
        for (std::size_t i = 0; i < namespaces.size(); ++i)
          out.attribute("xmlns:ns" + std::to_string(i), utf8(namespaces[i]));
      }
      // Attributes a DTD supplied are kept: the DTD itself is not written.
      for (const QXmlStreamAttribute& attribute : attributes) {
        count_copied(attribute.value().size());
        out.attribute(qualified(attribute.namespaceUri(), attribute.name()), utf8(attribute.value()));
      }
      stack.push_back(std::move(open));
    } else if (token == QXmlStreamReader::EndElement) {
      if (stack.empty()) continue;
      // Where a constant without children gets its new values, before the end tag is written.
      write_replacement(stack.back());
      out.end(stack.back().name);
      stack.pop_back();
      if (stack.empty()) break;  // nothing after the root is written
    } else if (token == QXmlStreamReader::Characters) {
      if (stack.empty()) continue;
      const Open& open = stack.back();
      // Once the new values are out, which a child can cause, later text of the constant is copied
      // again, so the white space after that child is kept.
      if (open.replaced != nullptr && !open.text_written) continue;  // the old values
      count_copied(xml.text().size());
      out.text(utf8(xml.text()));
    } else if (token == QXmlStreamReader::EntityReference) {
      throw InvalidValueError("Map file " + template_path.string() + " uses the undeclared entity &" +
                              utf8(xml.name()) + ";");
    }
  }
  // Reached with an error when the reader stopped early; leaving the loop at the root's end tag is
  // the normal way out.
  if (xml.hasError()) throw_xml_error(xml, template_path);
  return out.take();
}

void _write_map_file(const fs::path& path, const std::string& bytes) {
  write_file_atomically(path, bytes, "map file");
}

void FileActions::save_map_file_as() {
  GuiApp& app = window();
  if (!app.map_file_data) return;
  if (_refuse_while_loading(QStringLiteral("Save Map As"))) return;
  _commit_typed_map_value();
  // For a source named bike.msq the dialog proposes bike_modified.msq.
  const std::string proposed = app.map_file_data->path.stem().string() + "_modified.msq";
  const QString chosen =
      dialogs().save_file_name(&app, QStringLiteral("Save Map As"), _path_text(_last_folder() / proposed),
                               QStringLiteral("Map Files (*.msq);;All Files (*)"));
  if (chosen.isEmpty()) return;
  const fs::path path = _text_path(chosen);
  // The folder is remembered only after this returns; an exception from the save skips that step.
  save_map_file(path);
  _remember_last_folder(path);
}

// Takes one of three routes: a source that is not .msq is written in generated form, a readable
// template is copied with new values, and a template that fails falls back to the generated form
// with a warning.
void FileActions::save_map_file(const fs::path& path) {
  GuiApp& app = window();
  if (!app.map_file_data) return;
  if (!_has_map_file_suffix(app.map_file_data->path)) {
    _save_generated_map_file(path);
    return;
  }
  // The template is read whole before the destination is opened, so saving
  // over the template itself works.
  std::optional<std::string> template_problem;
  std::string text;
  std::set<std::string> written;
  try {
    text = _map_file_template_text(app.map_file_data->path, app.map_file_data->maps, &written);
  } catch (const Error& error) {
    // The edits must stay savable when the file they came from is gone or damaged.
    template_problem = error.what();
  }
  // The write stands outside the try block, so a failure to write the destination goes to the
  // caller and does not set off the generated fallback.
  if (!template_problem) {
    _write_map_file(path, text);
    std::string not_saved;
    for (const auto& [name, map] : app.map_file_data->maps) {
      if (name == AFR_TARGET_MAP_NAME) continue;
      // Only maps whose constants were really replaced are recorded as saved. The others keep
      // their earlier entry in saved_map_values and are named in the warning.
      if (written.count(name) != 0)
        app.saved_map_values[name] = map.values;
      else
        not_saved += (not_saved.empty() ? "" : ", ") + name;
    }
    if (!not_saved.empty())
      dialogs().warning(&app, QStringLiteral("Save Map As"),
                        _qtext("Not saved to " + path.string() + ": " + not_saved + ". The map file " +
                               app.map_file_data->path.string() +
                               ", which they were loaded from, no longer holds them with the same rows and "
                               "columns."));
    return;
  }
  // Saved before the notice is built, so the message that the maps were saved appears only if this
  // did not throw.
  _save_generated_map_file(path);
  std::string left_out;
  for (const auto& entry : app.map_file_data->maps) {
    // Collects what the generated form has no place for. The AFR target map is passed over without
    // being reported, as in the branch above.
    if (entry.first == AFR_TARGET_MAP_NAME || is_standard_table(entry.first)) continue;
    left_out += (left_out.empty() ? "" : ", ") + entry.first;
  }
  std::string notice = *template_problem + "\n\nThe maps were saved to " + path.string() +
                       " as a new map file, without the original file's other content.";
  if (!left_out.empty())
    notice += " It holds only veBins1, veBins2, advTable1 and advTable2; not saved: " + left_out + ".";
  dialogs().warning(&app, QStringLiteral("Save Map As"), _qtext(notice));
}

void FileActions::_save_generated_map_file(const fs::path& path) {
  GuiApp& app = window();
  if (!app.map_file_data) return;
  // The write comes first: if it throws, saved_map_values is not updated and does not claim values
  // that never reached the disk.
  _write_map_file(path, _generated_map_file_text(*app.map_file_data));
  // The generated form holds the four standard tables only.
  for (const auto& [variable, name] : MAP_FILE_NAMES)
    if (const MapData* map = app.map_file_data->maps.find(name)) app.saved_map_values[name] = map->values;
}

}  // namespace tracemill
