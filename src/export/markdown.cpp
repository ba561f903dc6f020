#include "export/markdown.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace velmora::notebook_export {
namespace {

constexpr const char* kFailed = "Conversione Markdown non riuscita";
constexpr int kOptions = CMARK_OPT_FOOTNOTES;

struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using Node = std::unique_ptr<cmark_node, NodeFree>;
struct CharFree {
  void operator()(char* text) const { std::free(text); }
};
using Rendered = std::unique_ptr<char, CharFree>;

Node make(cmark_node_type type) { return Node(cmark_node_new(type)); }

// Moves `child` under `parent`; the tree owns it from then on.
void append(cmark_node* parent, Node child) {
  if (child && cmark_node_append_child(parent, child.get())) child.release();
}

Node literal(cmark_node_type type, const std::string& text) {
  Node node = make(type);
  cmark_node_set_literal(node.get(), text.c_str());
  return node;
}

Node text(const std::string& value) { return literal(CMARK_NODE_TEXT, value); }

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const Json& children(const Json& node) {
  static const Json kEmpty = Json::array();
  if (!node.is_object()) return kEmpty;
  const auto it = node.find("content");
  return it != node.end() && it->is_array() ? *it : kEmpty;
}

double coordinate(const Json& item, const char* axis) {
  const auto position = item.find("position");
  if (position == item.end() || !position->is_object()) return 0;
  const auto value = position->find(axis);
  return value != position->end() && value->is_number() ? value->get<double>() : 0;
}

// One formatting of an inline run. Marks nest in this order, outermost first, so that a run of
// texts sharing a mark is wrapped once ("**a *b***", never "**a****b**").
struct Mark {
  int rank = 0;  // link, bold, italic, strike, underline; code is the text node itself
  std::string href;
  bool operator==(const Mark&) const = default;
};

struct InlineItem {
  const Json* node = nullptr;  // a hard break or an anchor; null for text
  std::string text;
  std::vector<Mark> marks;  // by rank
  bool code = false;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::vector<Mark> common(const std::vector<Mark>& a, const std::vector<Mark>& b) {
  std::vector<Mark> out;
  for (const Mark& mark : a) {
    if (std::find(b.begin(), b.end(), mark) != b.end()) out.push_back(mark);
  }
  return out;
}

// Markdown emphasis cannot begin or end with white space ("** a**" is no emphasis at all), so the
// spaces at the edges of a formatted text become texts of their own that keep only the marks of
// both their neighbours: bold "a" followed by bold-italic " b" becomes "**a *b***".
std::vector<InlineItem> split_spaces(std::vector<InlineItem> items) {
  std::vector<InlineItem> out;
  std::vector<bool> space;
  for (InlineItem& item : items) {
    if (item.node || item.code || item.marks.empty()) {
      space.push_back(false);
      out.push_back(std::move(item));
      continue;
    }
    std::size_t begin = 0, end = item.text.size();
    while (begin < end && blank(item.text[begin])) ++begin;
    while (end > begin && blank(item.text[end - 1])) --end;
    if (begin > 0) {
      out.push_back({nullptr, item.text.substr(0, begin), item.marks, false});
      space.push_back(true);
    }
    if (end > begin) {
      out.push_back({nullptr, item.text.substr(begin, end - begin), item.marks, false});
      space.push_back(false);
    }
    if (end < item.text.size() && end >= begin) {
      out.push_back({nullptr, item.text.substr(std::max(end, begin)), item.marks, false});
      space.push_back(true);
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!space[i]) continue;
    std::vector<Mark> before, after;
    for (std::size_t j = i; j-- > 0;) {
      if (!space[j]) {
        before = out[j].marks;
        break;
      }
    }
    for (std::size_t j = i + 1; j < out.size(); ++j) {
      if (!space[j]) {
        after = out[j].marks;
        break;
      }
    }
    out[i].marks = common(common(out[i].marks, before), after);
  }
  return out;
}

class Builder {
 public:
  Builder(const Json& lesson, const ImageLink& link) : lesson_(lesson), link_(link) {
    const auto bubbles = lesson.find("bubbles");
    if (bubbles != lesson.end() && bubbles->is_object()) bubbles_ = &*bubbles;
  }

  Result<std::string> build(std::string_view title) {
    Node doc = make(CMARK_NODE_DOCUMENT);
    Node heading = make(CMARK_NODE_HEADING);
    cmark_node_set_heading_level(heading.get(), 1);
    append(heading.get(), text(std::string(title)));
    append(doc.get(), std::move(heading));

    collect_references();
    if (!prepare_footnotes()) return Error::message(kFailed);

    for (const Json* item : reading_order()) {
      if (item->contains("assetId")) {
        canvas_image(doc.get(), *item);
      } else {
        card(doc.get(), *item);
      }
    }
    unreferenced_bubbles(doc.get());
    for (auto& [id, definition] : definitions_) {
      (void)id;
      append(doc.get(), std::move(definition));
    }
    references_.clear();

    Rendered rendered(cmark_render_commonmark(doc.get(), kOptions, 0));
    if (!rendered) return Error::message(kFailed);
    return std::string(rendered.get());
  }

 private:
  // Cards and canvas images, top to bottom and then left to right; equal places keep the
  // document's order.
  std::vector<const Json*> reading_order() const {
    std::vector<const Json*> items;
    for (const char* key : {"blocks", "images"}) {
      const auto list = lesson_.find(key);
      if (list == lesson_.end() || !list->is_array()) continue;
      for (const Json& item : *list) {
        if (item.is_object()) items.push_back(&item);
      }
    }
    std::stable_sort(items.begin(), items.end(), [](const Json* a, const Json* b) {
      const double ay = coordinate(*a, "y"), by = coordinate(*b, "y");
      if (ay != by) return ay < by;
      return coordinate(*a, "x") < coordinate(*b, "x");
    });
    return items;
  }

  const Json* bubble(const std::string& id) const {
    if (!bubbles_) return nullptr;
    const auto it = bubbles_->find(id);
    return it != bubbles_->end() && it->is_object() ? &*it : nullptr;
  }

  // The bubbles the cards point to, numbered in the order of their first reference, and how many
  // references each number gets.
  void collect_references() {
    for (const Json* item : reading_order()) {
      if (item->contains("assetId")) continue;
      const auto content = item->find("content");
      if (content != item->end()) walk_anchors(*content);
    }
  }
  void walk_anchors(const Json& node) {
    if (!node.is_object()) return;
    if (const std::string* type = string_member(node, "type"); type && *type == "inlineAnchor") {
      const auto attrs = node.find("attrs");
      const std::string* id = attrs != node.end() ? string_member(*attrs, "bubbleId") : nullptr;
      if (id && bubble(*id)) {
        if (!labels_.contains(*id)) {
          labels_[*id] = static_cast<int>(order_.size()) + 1;
          order_.push_back(*id);
        }
        sequence_.push_back(labels_[*id]);
      }
    }
    for (const Json& child : children(node)) walk_anchors(child);
  }

  // Footnote references and definitions come from the library's own parser reading a skeleton
  // made only of numbers ("[^1] [^2] [^1]" and "[^1]: x"), so they carry the links between them
  // that the renderer needs; their notes are then replaced by the bubbles.
  bool prepare_footnotes() {
    if (sequence_.empty()) return true;
    std::string skeleton;
    for (const int label : sequence_) skeleton += "[^" + std::to_string(label) + "] ";
    skeleton += "\n\n";
    for (std::size_t i = 1; i <= order_.size(); ++i) skeleton += "[^" + std::to_string(i) + "]: x\n\n";
    Node parsed(cmark_parse_document(skeleton.data(), skeleton.size(), kOptions));
    if (!parsed) return false;

    std::vector<cmark_node*> references;
    std::vector<cmark_node*> definitions;
    for (cmark_node* block = cmark_node_first_child(parsed.get()); block; block = cmark_node_next(block)) {
      if (cmark_node_get_type(block) == CMARK_NODE_FOOTNOTE_DEFINITION) definitions.push_back(block);
      if (cmark_node_get_type(block) != CMARK_NODE_PARAGRAPH) continue;
      for (cmark_node* n = cmark_node_first_child(block); n; n = cmark_node_next(n)) {
        if (cmark_node_get_type(n) == CMARK_NODE_FOOTNOTE_REFERENCE) references.push_back(n);
      }
    }
    if (references.size() != sequence_.size() || definitions.size() != order_.size()) return false;

    for (std::size_t i = 0; i < references.size(); ++i) {
      cmark_node_unlink(references[i]);
      references_.emplace_back(references[i]);
    }
    for (std::size_t i = 0; i < definitions.size(); ++i) {
      cmark_node_unlink(definitions[i]);
      Node definition(definitions[i]);
      while (cmark_node* old = cmark_node_first_child(definition.get())) cmark_node_free(old);
      bubble_body(definition.get(), *bubble(order_[i]));
      definitions_.emplace(static_cast<int>(i) + 1, std::move(definition));
    }
    return true;
  }

  // The next footnote reference in document order.
  Node next_reference() {
    if (next_reference_ >= references_.size()) return nullptr;
    return std::move(references_[next_reference_++]);
  }

  void card(cmark_node* doc, const Json& block) {
    if (const std::string* title = string_member(block, "title"); title && !title->empty()) {
      Node heading = make(CMARK_NODE_HEADING);
      cmark_node_set_heading_level(heading.get(), 2);
      append(heading.get(), text(*title));
      append(doc, std::move(heading));
    }
    const auto content = block.find("content");
    if (content != block.end()) blocks(doc, children(*content));
  }

  void canvas_image(cmark_node* doc, const Json& image) {
    const std::string* hash = string_member(image, "assetId");
    if (!hash) return;
    Node paragraph = make(CMARK_NODE_PARAGRAPH);
    append(paragraph.get(), image_node(*hash));
    append(doc, std::move(paragraph));

    const auto anchors = image.find("anchors");
    if (anchors == image.end() || !anchors->is_array()) return;
    Node list = make(CMARK_NODE_LIST);
    cmark_node_set_list_type(list.get(), CMARK_ORDERED_LIST);
    cmark_node_set_list_start(list.get(), 1);
    cmark_node_set_list_tight(list.get(), false);
    for (const Json& anchor : *anchors) {
      const std::string* id = string_member(anchor, "bubbleId");
      const Json* target = id ? bubble(*id) : nullptr;
      if (!target) continue;
      pointed_.insert(*id);
      Node item = make(CMARK_NODE_ITEM);
      bubble_body(item.get(), *target);
      append(list.get(), std::move(item));
    }
    if (cmark_node_first_child(list.get())) append(doc, std::move(list));
  }

  void unreferenced_bubbles(cmark_node* doc) {
    if (!bubbles_) return;
    bool first = true;
    for (const auto& [id, value] : bubbles_->items()) {
      if (labels_.contains(id) || pointed_.contains(id) || !value.is_object()) continue;
      if (first) append(doc, make(CMARK_NODE_THEMATIC_BREAK));
      first = false;
      bubble_body(doc, value);
    }
  }

  // A bubble: its title in bold (when it has one), then its content.
  void bubble_body(cmark_node* parent, const Json& value) {
    if (const std::string* title = string_member(value, "title"); title && !title->empty()) {
      Node paragraph = make(CMARK_NODE_PARAGRAPH);
      Node strong = make(CMARK_NODE_STRONG);
      append(strong.get(), text(*title));
      append(paragraph.get(), std::move(strong));
      append(parent, std::move(paragraph));
    }
    const auto content = value.find("content");
    if (content != value.end()) blocks(parent, children(*content));
    if (!cmark_node_first_child(parent)) {
      // An empty note still needs a block to stay a note.
      append(parent, make(CMARK_NODE_PARAGRAPH));
    }
  }

  Node image_node(const std::string& hash) {
    Node image = make(CMARK_NODE_IMAGE);
    const std::string url = link_(hash);
    cmark_node_set_url(image.get(), url.c_str());
    return image;
  }

  void blocks(cmark_node* parent, const Json& list) {
    for (const Json& node : list) block(parent, node);
  }

  void block(cmark_node* parent, const Json& node) {
    const std::string* type = string_member(node, "type");
    if (!type) return;
    const Json& kids = children(node);
    const auto attrs = node.find("attrs");
    const Json* attributes = attrs != node.end() && attrs->is_object() ? &*attrs : nullptr;
    if (*type == "paragraph") {
      if (kids.empty()) return;
      Node paragraph = make(CMARK_NODE_PARAGRAPH);
      inlines(paragraph.get(), kids);
      append(parent, std::move(paragraph));
    } else if (*type == "heading") {
      Node heading = make(CMARK_NODE_HEADING);
      int level = 1;
      if (attributes && attributes->contains("level") && (*attributes)["level"].is_number_integer()) {
        level = std::clamp((*attributes)["level"].get<int>(), 1, 6);
      }
      cmark_node_set_heading_level(heading.get(), level);
      inlines(heading.get(), kids);
      append(parent, std::move(heading));
    } else if (*type == "bulletList" || *type == "orderedList") {
      Node list = make(CMARK_NODE_LIST);
      const bool ordered = *type == "orderedList";
      cmark_node_set_list_type(list.get(), ordered ? CMARK_ORDERED_LIST : CMARK_BULLET_LIST);
      if (ordered) {
        int start = 1;
        if (attributes && attributes->contains("start") && (*attributes)["start"].is_number_integer()) {
          start = std::max(0, (*attributes)["start"].get<int>());
        }
        cmark_node_set_list_start(list.get(), start);
        cmark_node_set_list_delim(list.get(), CMARK_PERIOD_DELIM);
      }
      cmark_node_set_list_tight(list.get(), true);
      for (const Json& child : kids) {
        Node item = make(CMARK_NODE_ITEM);
        blocks(item.get(), children(child));
        if (!cmark_node_first_child(item.get())) append(item.get(), make(CMARK_NODE_PARAGRAPH));
        append(list.get(), std::move(item));
      }
      append(parent, std::move(list));
    } else if (*type == "listItem") {
      blocks(parent, kids);
    } else if (*type == "codeBlock") {
      std::string code;
      for (const Json& child : kids) {
        if (const std::string* value = string_member(child, "text")) code += *value;
      }
      if (code.empty() || code.back() != '\n') code += '\n';
      Node block = literal(CMARK_NODE_CODE_BLOCK, code);
      const std::string* language = attributes ? string_member(*attributes, "language") : nullptr;
      // A fence info string is one word; anything else would change how the fence reads.
      if (language && !language->empty() &&
          std::all_of(language->begin(), language->end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '+'; })) {
        cmark_node_set_fence_info(block.get(), language->c_str());
      }
      append(parent, std::move(block));
    } else if (*type == "blockquote") {
      Node quote = make(CMARK_NODE_BLOCK_QUOTE);
      blocks(quote.get(), kids);
      if (!cmark_node_first_child(quote.get())) append(quote.get(), make(CMARK_NODE_PARAGRAPH));
      append(parent, std::move(quote));
    } else if (*type == "horizontalRule") {
      append(parent, make(CMARK_NODE_THEMATIC_BREAK));
    } else if (*type == "managedImage") {
      const std::string* hash = attributes ? string_member(*attributes, "assetId") : nullptr;
      if (!hash) return;
      Node paragraph = make(CMARK_NODE_PARAGRAPH);
      append(paragraph.get(), image_node(*hash));
      append(parent, std::move(paragraph));
    } else {
      // An inline node where a block belongs: keep its text in a paragraph of its own.
      Node paragraph = make(CMARK_NODE_PARAGRAPH);
      inlines(paragraph.get(), Json::array({node}));
      if (cmark_node_first_child(paragraph.get())) append(parent, std::move(paragraph));
    }
  }

  static std::vector<Mark> marks_of(const Json& node, bool& code) {
    std::vector<Mark> marks;
    code = false;
    const auto list = node.find("marks");
    if (list == node.end() || !list->is_array()) return marks;
    for (const Json& mark : *list) {
      const std::string* type = string_member(mark, "type");
      if (!type) continue;
      if (*type == "code") {
        code = true;
      } else if (*type == "link") {
        const auto attrs = mark.find("attrs");
        const std::string* href = attrs != mark.end() ? string_member(*attrs, "href") : nullptr;
        if (href) marks.push_back({0, *href});
      } else if (*type == "bold") {
        marks.push_back({1, {}});
      } else if (*type == "italic") {
        marks.push_back({2, {}});
      } else if (*type == "strike") {
        marks.push_back({3, {}});
      } else if (*type == "underline") {
        marks.push_back({4, {}});
      }
    }
    std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.rank < b.rank; });
    marks.erase(std::unique(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.rank == b.rank; }),
                marks.end());
    return marks;
  }

  void inlines(cmark_node* parent, const Json& list) {
    std::vector<InlineItem> items;
    for (const Json& node : list) {
      const std::string* type = string_member(node, "type");
      if (!type) continue;
      InlineItem item;
      item.marks = marks_of(node, item.code);
      if (*type == "text") {
        const std::string* value = string_member(node, "text");
        if (!value || value->empty()) continue;
        item.text = *value;
      } else {
        item.node = &node;
      }
      items.push_back(std::move(item));
    }
    items = split_spaces(std::move(items));
    runs(parent, items, 0, items.size(), 0);
  }

  // Items [begin, end) whose marks before `depth` are already applied by the parent.
  void runs(cmark_node* parent, const std::vector<InlineItem>& items, std::size_t begin, std::size_t end,
            std::size_t depth) {
    std::size_t i = begin;
    while (i < end) {
      if (items[i].marks.size() <= depth) {
        leaf(parent, items[i]);
        ++i;
        continue;
      }
      const Mark& mark = items[i].marks[depth];
      std::size_t j = i + 1;
      while (j < end && items[j].marks.size() > depth && items[j].marks[depth] == mark) ++j;
      wrap(parent, mark, [&](cmark_node* inner) { runs(inner, items, i, j, depth + 1); });
      i = j;
    }
  }

  template <class Fill>
  void wrap(cmark_node* parent, const Mark& mark, Fill fill) {
    switch (mark.rank) {
      case 0: {
        Node link = make(CMARK_NODE_LINK);
        cmark_node_set_url(link.get(), mark.href.c_str());
        fill(link.get());
        append(parent, std::move(link));
        return;
      }
      case 1:
      case 2: {
        Node emphasis = make(mark.rank == 1 ? CMARK_NODE_STRONG : CMARK_NODE_EMPH);
        fill(emphasis.get());
        append(parent, std::move(emphasis));
        return;
      }
      default: {
        // Markdown has no underline and plain CommonMark no strike: the HTML tags keep the
        // meaning where raw HTML is shown, and the text stays readable where it is not.
        const bool strike = mark.rank == 3;
        append(parent, literal(CMARK_NODE_HTML_INLINE, strike ? "<del>" : "<u>"));
        fill(parent);
        append(parent, literal(CMARK_NODE_HTML_INLINE, strike ? "</del>" : "</u>"));
        return;
      }
    }
  }

  void leaf(cmark_node* parent, const InlineItem& item) {
    if (!item.node) {
      append(parent, item.code ? literal(CMARK_NODE_CODE, item.text) : text(item.text));
      return;
    }
    const Json& node = *item.node;
    const std::string* type = string_member(node, "type");
    if (!type) return;
    if (*type == "hardBreak") {
      append(parent, make(CMARK_NODE_LINEBREAK));
    } else if (*type == "inlineAnchor") {
      const auto attrs = node.find("attrs");
      const std::string* id = attrs != node.end() ? string_member(*attrs, "bubbleId") : nullptr;
      if (id && labels_.contains(*id)) append(parent, next_reference());
    }
  }

  const Json& lesson_;
  const ImageLink& link_;
  const Json* bubbles_ = nullptr;
  std::map<std::string, int> labels_;
  std::vector<std::string> order_;  // bubble ids by label - 1
  std::vector<int> sequence_;       // label of each reference in document order
  std::vector<Node> references_;
  std::size_t next_reference_ = 0;
  std::map<int, Node> definitions_;
  std::set<std::string> pointed_;
};

}  // namespace

Result<std::string> lesson_markdown(const Json& lesson, std::string_view title, const ImageLink& link) {
  if (!lesson.is_object()) return Error::message(kFailed);
  Builder builder(lesson, link);
  return builder.build(title);
}

Result<std::string> markdown_html(std::string_view markdown) {
  Node doc(cmark_parse_document(markdown.data(), markdown.size(), kOptions));
  if (!doc) return Error::message(kFailed);
  Rendered html(cmark_render_html(doc.get(), kOptions, nullptr));
  if (!html) return Error::message(kFailed);
  return std::string(html.get());
}

}  // namespace velmora::notebook_export
