#include "package/branding.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "package/storage_format.h"
#include "package/storage_writer.h"

namespace torv {
namespace brand {
namespace {

using storage::get_u16;
using storage::get_u32;
using storage::put_u16;
using storage::put_u32;
using storage::utf16_from_utf8;
using storage::utf8_from_utf16;

constexpr std::uint32_t fixed_signature = 0xFEEF04BDu;
constexpr std::size_t fixed_size = 52;  // VS_FIXEDFILEINFO
constexpr std::uint16_t english_us = 0x0409;
constexpr int deepest_version_node = 8;

pe::resource_key numbered(std::uint16_t id) {
    pe::resource_key k;
    k.id = id;
    return k;
}

pe::resource_key named(const std::u16string& name) {
    pe::resource_key k;
    k.name = name;
    return k;
}

pe::resource leaf(const pe::resource_key& type, const pe::resource_key& name, std::uint16_t language,
                  std::uint32_t code_page, const std::vector<std::uint8_t>& data) {
    pe::resource r;
    r.type = type;
    r.name = name;
    r.language = language;
    r.code_page = code_page;
    r.data = data;
    return r;
}

std::size_t align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

bool parse_node(const std::vector<std::uint8_t>& data, std::size_t begin, std::size_t limit, int depth,
                version_node& out, std::size_t& length) {
    if (depth > deepest_version_node || begin + 6 > limit) return false;
    const std::uint8_t* p = data.data() + begin;
    length = get_u16(p);
    const std::size_t value_length = get_u16(p + 2);
    out.type = get_u16(p + 4);
    if (length < 6 || begin + length > limit) return false;
    const std::size_t end = begin + length;
    std::size_t at = begin + 6;
    out.key.clear();
    for (;; at += 2) {
        if (at + 2 > end) return false;
        const char16_t c = static_cast<char16_t>(get_u16(data.data() + at));
        if (c == 0) break;
        out.key.push_back(c);
    }
    at = std::min(align4(at + 2), end);
    // Writers differ in whether a text's length counts characters or bytes:
    // the value never reaches past its node.
    std::size_t value_bytes = std::min(out.type == 1 ? 2 * value_length : value_length, end - at);
    if (out.type == 1) value_bytes &= ~static_cast<std::size_t>(1);  // whole characters
    out.value.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + value_bytes));
    at = align4(at + value_bytes);
    out.children.clear();
    while (at + 6 <= end) {
        version_node child;
        std::size_t child_length = 0;
        if (!parse_node(data, at, end, depth + 1, child, child_length)) return false;
        out.children.push_back(std::move(child));
        at = align4(at + child_length);
    }
    return true;
}

bool compose_node(const version_node& node, std::vector<std::uint8_t>& out) {
    out.resize(align4(out.size()), 0);
    const std::size_t start = out.size();
    out.resize(start + 6, 0);
    for (char16_t c : node.key)
        out.insert(out.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
    out.insert(out.end(), {0, 0});
    if (!node.value.empty()) {
        out.resize(align4(out.size()), 0);
        out.insert(out.end(), node.value.begin(), node.value.end());
    }
    for (const version_node& child : node.children)
        if (!compose_node(child, out)) return false;
    const std::size_t length = out.size() - start;
    const std::size_t value_length = node.type == 1 ? node.value.size() / 2 : node.value.size();
    if (length > 0xFFFF || value_length > 0xFFFF) return false;
    put_u16(out.data() + start, static_cast<std::uint16_t>(length));
    put_u16(out.data() + start + 2, static_cast<std::uint16_t>(value_length));
    put_u16(out.data() + start + 4, node.type);
    return true;
}

std::vector<std::uint8_t> text_value(const std::string& utf8) {
    std::vector<std::uint8_t> out;
    for (char16_t c : utf16_from_utf8(utf8))
        out.insert(out.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
    out.insert(out.end(), {0, 0});
    return out;
}

std::string text_of(const std::vector<std::uint8_t>& value) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(get_u16(value.data() + i));
        if (c == 0) break;
        text.push_back(c);
    }
    return utf8_from_utf16(text);
}

version_node* child(version_node& node, const std::u16string& key) {
    for (version_node& c : node.children)
        if (c.key == key) return &c;
    return nullptr;
}

version_node& child_or_new(version_node& node, const std::u16string& key, std::uint16_t type) {
    if (version_node* c = child(node, key)) return *c;
    node.children.push_back(version_node{key, type, {}, {}});
    return node.children.back();
}

// The first string table, made (U.S. English, Unicode) when there is none.
version_node& string_table(version_node& root) {
    version_node& strings = child_or_new(root, u"StringFileInfo", 1);
    if (strings.children.empty()) strings.children.push_back(version_node{u"040904b0", 1, {}, {}});
    return strings.children.front();
}

void set_numbers(std::vector<std::uint8_t>& fixed, std::size_t at, const version_numbers& v) {
    put_u32(fixed.data() + at, (static_cast<std::uint32_t>(v[0]) << 16) | v[1]);
    put_u32(fixed.data() + at + 4, (static_cast<std::uint32_t>(v[2]) << 16) | v[3]);
}

version_numbers numbers_at(const std::vector<std::uint8_t>& fixed, std::size_t at) {
    const std::uint32_t high = get_u32(fixed.data() + at), low = get_u32(fixed.data() + at + 4);
    return {static_cast<std::uint16_t>(high >> 16), static_cast<std::uint16_t>(high),
            static_cast<std::uint16_t>(low >> 16), static_cast<std::uint16_t>(low)};
}

std::string version_text(const version_numbers& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

// A fresh block for a stub without one: an application, U.S. English.
version_node new_version_block() {
    version_node root{u"VS_VERSION_INFO", 0, std::vector<std::uint8_t>(fixed_size, 0), {}};
    put_u32(root.value.data(), fixed_signature);
    put_u32(root.value.data() + 4, 0x00010000u);   // structure version
    put_u32(root.value.data() + 24, 0x3Fu);        // VS_FFI_FILEFLAGSMASK
    put_u32(root.value.data() + 32, 0x00040004u);  // VOS_NT_WINDOWS32
    put_u32(root.value.data() + 36, 1);            // VFT_APP
    string_table(root);
    version_node translation{u"Translation", 0, {0x09, 0x04, 0xB0, 0x04}, {}};
    root.children.push_back(version_node{u"VarFileInfo", 1, {}, {translation}});
    return root;
}

bool rewrite_version(pe::resource& r, const settings& s, std::string& error) {
    version_node root;
    if (r.data.empty()) {
        root = new_version_block();
    } else if (!parse_version_block(r.data, root) || root.value.size() < fixed_size ||
               get_u32(root.value.data()) != fixed_signature) {
        error = "the stub's version block is not valid";
        return false;
    }
    // Every string table (one per language) says the same.
    string_table(root);
    version_node& strings = *child(root, u"StringFileInfo");
    auto set = [&strings](const char16_t* key, const std::string& text) {
        if (text.empty()) return;
        for (version_node& table : strings.children) child_or_new(table, key, 1).value = text_value(text);
    };
    version_numbers v{};
    if (!s.file_version.empty() && parse_version(s.file_version, v)) {
        set_numbers(root.value, 8, v);
        set(u"FileVersion", version_text(v));
    }
    if (!s.product_version.empty() && parse_version(s.product_version, v)) {
        set_numbers(root.value, 16, v);
        set(u"ProductVersion", version_text(v));
    }
    set(u"ProductName", s.product_name);
    set(u"CompanyName", s.company);
    set(u"FileDescription", s.description);
    set(u"LegalCopyright", s.copyright);
    set(u"OriginalFilename", s.original_filename);
    // The internal name is the original one without its extension, as
    // Windows' own files have it.
    if (!s.original_filename.empty())
        set(u"InternalName", s.original_filename.substr(0, s.original_filename.rfind('.')));
    r.data = compose_version_block(root);
    if (r.data.empty()) {
        error = "the version block would be larger than 64 KiB: shorten the texts";
        return false;
    }
    return true;
}

// The manifest's own <assemblyIdentity> tag: the first one, unless a
// <dependency> comes before it. [begin, end) spans the tag.
bool own_identity(const std::string& text, std::size_t& begin, std::size_t& end) {
    begin = text.find("<assemblyIdentity");
    if (begin == std::string::npos || begin > text.find("<dependency")) return false;
    end = text.find('>', begin);
    if (end == std::string::npos) return false;
    ++end;
    return true;
}

// The value of attribute name inside the tag [begin, end): [at, at + n).
bool attribute(const std::string& text, std::size_t begin, std::size_t end, const std::string& name,
               std::size_t& at, std::size_t& n) {
    for (std::size_t p = begin; (p = text.find(name, p)) != std::string::npos && p < end; p += name.size()) {
        const char before = text[p - 1];
        if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
        std::size_t q = p + name.size();
        while (q < end && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n' || text[q] == '\r')) ++q;
        if (q >= end || text[q] != '=') continue;
        ++q;
        while (q < end && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n' || text[q] == '\r')) ++q;
        if (q >= end || (text[q] != '"' && text[q] != '\'')) continue;
        const std::size_t close = text.find(text[q], q + 1);
        if (close == std::string::npos || close >= end) return false;
        at = q + 1;
        n = close - at;
        return true;
    }
    return false;
}

// The text of the first well-formed <description>TEXT</description>:
// [at, at + n).
bool description_text(const std::string& text, std::size_t& at, std::size_t& n) {
    const std::string open = "<description>", close = "</description>";
    for (std::size_t p = text.find(open); p != std::string::npos; p = text.find(open, p + 1)) {
        const std::size_t end = text.find('<', p + open.size());
        if (end != std::string::npos && text.compare(end, close.size(), close) == 0) {
            at = p + open.size();
            n = end - at;
            return true;
        }
    }
    return false;
}

// Only the identity's name and the description change; every other byte
// of the manifest stays as it was.
void rewrite_manifest(pe::resource& r, const settings& s) {
    std::string text(r.data.begin(), r.data.end());
    std::size_t begin = 0, end = 0, at = 0, n = 0;
    if (!s.product_name.empty() && own_identity(text, begin, end) &&
        attribute(text, begin, end, "name", at, n))
        text.replace(at, n, assembly_name(s.product_name));
    if (!s.description.empty()) {
        if (description_text(text, at, n))
            text.replace(at, n, xml_escaped(s.description));
        else if (own_identity(text, begin, end))
            text.insert(end, "<description>" + xml_escaped(s.description) + "</description>");
    }
    r.data.assign(text.begin(), text.end());
}

void read_manifest(const pe::resource& r, values& out) {
    std::string text(r.data.begin(), r.data.end());
    std::size_t begin = 0, end = 0, at = 0, n = 0;
    if (own_identity(text, begin, end) && attribute(text, begin, end, "name", at, n))
        out.manifest_name = text.substr(at, n);
    if (description_text(text, at, n)) out.manifest_description = text.substr(at, n);
}

// The group that Windows shows as the file's icon: the first in the tree.
std::vector<pe::resource>::iterator first_icon_group(std::vector<pe::resource>& resources) {
    auto best = resources.end();
    for (auto r = resources.begin(); r != resources.end(); ++r)
        if (r->type == numbered(pe::rt_group_icon) &&
            (best == resources.end() || pe::key_less(r->name, best->name)))
            best = r;
    return best;
}

std::vector<std::uint16_t> group_ids(const std::vector<std::uint8_t>& group) {
    std::vector<std::uint16_t> ids;
    if (group.size() < 6) return ids;
    const std::size_t count = get_u16(group.data() + 4);
    for (std::size_t i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i)
        ids.push_back(get_u16(group.data() + 6 + 14 * i + 12));
    return ids;
}

bool is_icon(const pe::resource& r, std::uint16_t id) {
    return r.type == numbered(pe::rt_icon) && !r.name.is_name() && r.name.id == id;
}

bool replace_icon(std::vector<pe::resource>& resources, const std::vector<icon_file_image>& images,
                  std::string& error) {
    auto group = first_icon_group(resources);
    pe::resource_key group_name = named(u"IDI_TORV_ICON");
    std::uint16_t language = english_us;
    std::uint32_t code_page = 0;
    if (group != resources.end()) {
        group_name = group->name;
        language = group->language;
        code_page = group->code_page;
        // The group goes in every language, and its icons with it, unless
        // another group shows them too.
        std::vector<std::uint16_t> old;
        auto same_group = [&group_name](const pe::resource& r) {
            return r.type == numbered(pe::rt_group_icon) && r.name == group_name;
        };
        for (const pe::resource& r : resources)
            if (same_group(r))
                for (std::uint16_t id : group_ids(r.data)) old.push_back(id);
        resources.erase(std::remove_if(resources.begin(), resources.end(), same_group), resources.end());
        std::set<std::uint16_t> shared;
        for (const pe::resource& r : resources)
            if (r.type == numbered(pe::rt_group_icon))
                for (std::uint16_t id : group_ids(r.data)) shared.insert(id);
        resources.erase(std::remove_if(resources.begin(), resources.end(),
                                       [&](const pe::resource& r) {
                                           return std::any_of(old.begin(), old.end(), [&](std::uint16_t id) {
                                               return is_icon(r, id) && shared.count(id) == 0;
                                           });
                                       }),
                        resources.end());
    }
    // New numbers are the lowest that no kept icon has and no kept group
    // names: they follow from the icon given and what the image keeps, so
    // a branded image branded again the same way keeps them.
    std::set<std::uint16_t> used;
    for (const pe::resource& r : resources) {
        if (r.type == numbered(pe::rt_icon) && !r.name.is_name()) used.insert(r.name.id);
        if (r.type == numbered(pe::rt_group_icon))
            for (std::uint16_t id : group_ids(r.data)) used.insert(id);
    }
    std::vector<std::uint8_t> group_data(6 + 14 * images.size(), 0);
    put_u16(group_data.data() + 2, 1);
    put_u16(group_data.data() + 4, static_cast<std::uint16_t>(images.size()));
    std::uint16_t id = 1;
    for (std::size_t i = 0; i < images.size(); ++i) {
        while (used.count(id) != 0) ++id;
        if (id == 0) {
            error = "the stub has no free icon numbers";
            return false;
        }
        used.insert(id);
        std::memcpy(group_data.data() + 6 + 14 * i, images[i].entry, 12);
        put_u16(group_data.data() + 6 + 14 * i + 12, id);
        resources.push_back(leaf(numbered(pe::rt_icon), numbered(id), language, code_page, images[i].data));
    }
    resources.push_back(leaf(numbered(pe::rt_group_icon), group_name, language, code_page, group_data));
    return true;
}

bool check_settings(const settings& s, std::vector<icon_file_image>& images, std::string& error) {
    version_numbers v{};
    const std::pair<const char*, const std::string*> versions[] = {{"--file-version", &s.file_version},
                                                                   {"--product-version", &s.product_version}};
    for (const auto& [option, text] : versions)
        if (!text->empty() && !parse_version(*text, v)) {
            error = std::string(option) + " " + *text +
                    ": a version is four numbers of at most 65535, A.B.C.D (for example 2.1.0.7)";
            return false;
        }
    if (s.original_filename.find_first_of("/\\:") != std::string::npos) {
        error = "--original-filename " + s.original_filename + ": a file name, without a folder";
        return false;
    }
    return s.icon.empty() || parse_icon_file(s.icon, images, error);
}

}  // namespace

std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

bool parse_version(const std::string& text, version_numbers& out) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0 && (at >= text.size() || text[at++] != '.')) return false;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            if (value > 65535) return false;
        }
        if (digits == 0) return false;
        out[i] = static_cast<std::uint16_t>(value);
    }
    return at == text.size();
}

bool parse_icon_file(const std::vector<std::uint8_t>& file, std::vector<icon_file_image>& out,
                     std::string& error) {
    out.clear();
    if (file.size() < 6 || get_u16(file.data()) != 0 || get_u16(file.data() + 2) != 1 ||
        get_u16(file.data() + 4) == 0) {
        error = "not an icon file (.ico)";
        return false;
    }
    const std::size_t count = get_u16(file.data() + 4);
    if (6 + 16 * count > file.size()) {
        error = "the icon file is cut short (its directory ends past the file)";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = file.data() + 6 + 16 * i;
        const std::uint64_t size = get_u32(e + 8), offset = get_u32(e + 12);
        if (size < 8 || offset + size > file.size()) {
            error = "image " + std::to_string(i + 1) + " of the icon file lies outside the file";
            return false;
        }
        const std::uint8_t* image = file.data() + offset;
        const bool png = std::memcmp(image, "\x89PNG\r\n\x1A\n", 8) == 0;
        const std::uint32_t header = get_u32(image);
        if (!png && header != 40 && header != 108 && header != 124) {
            error = "image " + std::to_string(i + 1) + " of the icon file is neither a PNG nor a bitmap";
            return false;
        }
        icon_file_image item;
        std::memcpy(item.entry, e, 12);
        item.data.assign(image, image + size);
        out.push_back(std::move(item));
    }
    return true;
}

bool parse_version_block(const std::vector<std::uint8_t>& data, version_node& out) {
    std::size_t length = 0;
    return parse_node(data, 0, data.size(), 0, out, length);
}

std::vector<std::uint8_t> compose_version_block(const version_node& root) {
    std::vector<std::uint8_t> out;
    if (!compose_node(root, out)) return {};
    return out;
}

std::string assembly_name(const std::string& product_name) {
    std::string out;
    for (char c : product_name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        if (kept)
            out += c;
        else if (!out.empty() && out.back() != '.')
            out += '.';
    }
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out.empty() ? "setup" : out;
}

bool apply(const std::vector<std::uint8_t>& stub, const settings& s, std::vector<std::uint8_t>& out,
           std::string& error) {
    std::vector<icon_file_image> images;
    if (!check_settings(s, images, error)) return false;
    storage::certificate_table table;
    if (storage::find_certificate_table(stub.data(), stub.size(), table)) {
        error =
            "the stub is signed: branding changes signed bytes and would break the signature; brand the "
            "unsigned stub, then sign it";
        return false;
    }
    std::vector<pe::resource> found;
    if (!pe::read_resources(stub, found, error)) return false;
    // Every choice below is made on what the rebuilt image keeps: of two
    // entries at one place only the last is written, and numbers that only
    // the other one names are free to the next branding.
    std::vector<pe::resource> resources = pe::written_resources(found);

    if (std::none_of(resources.begin(), resources.end(),
                     [](const pe::resource& r) { return r.type == numbered(pe::rt_version); }))
        resources.push_back(leaf(numbered(pe::rt_version), numbered(1), english_us, 0, {}));
    for (pe::resource& r : resources) {
        if (r.type == numbered(pe::rt_version) && !rewrite_version(r, s, error)) return false;
        if (r.type == numbered(pe::rt_manifest)) rewrite_manifest(r, s);
    }
    if (!images.empty() && !replace_icon(resources, images, error)) return false;

    std::vector<std::uint8_t> image = stub;
    if (!pe::replace_resources(image, resources, error)) return false;
    out.swap(image);
    return true;
}

bool read(const std::vector<std::uint8_t>& image, values& out, std::string& error) {
    out = values();
    std::vector<pe::resource> resources;
    if (!pe::read_resources(image, resources, error)) return false;
    for (pe::resource& r : resources) {
        if (r.type == numbered(pe::rt_manifest) && out.manifest_name.empty()) read_manifest(r, out);
        if (!(r.type == numbered(pe::rt_version))) continue;
        version_node root;
        if (!parse_version_block(r.data, root) || root.value.size() < fixed_size) {
            error = "the version block is not valid";
            return false;
        }
        out.file_numbers = numbers_at(root.value, 8);
        out.product_numbers = numbers_at(root.value, 16);
        version_node& table = string_table(root);
        const std::pair<const char16_t*, std::string*> texts[] = {
            {u"ProductName", &out.product_name},           {u"CompanyName", &out.company},
            {u"FileDescription", &out.description},        {u"FileVersion", &out.file_version},
            {u"ProductVersion", &out.product_version},     {u"LegalCopyright", &out.copyright},
            {u"OriginalFilename", &out.original_filename}, {u"InternalName", &out.internal_name}};
        for (const auto& [key, text] : texts)
            if (const version_node* n = child(table, key)) *text = text_of(n->value);
    }
    auto group = first_icon_group(resources);
    if (group != resources.end()) {
        // Looked up by number once (the last icon of a number wins), so that
        // a group of 65,535 entries costs no more than its icons.
        std::map<std::uint16_t, const pe::resource*> icons;
        for (const pe::resource& r : resources)
            if (r.type == numbered(pe::rt_icon) && !r.name.is_name()) icons[r.name.id] = &r;
        std::vector<std::uint16_t> ids = group_ids(group->data);
        std::set<std::uint16_t> listed;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Each entry is read out with a copy of its icon: a group that
            // names one large icon again and again would multiply it.
            if (!listed.insert(ids[i]).second) {
                error = "the icon group names icon " + std::to_string(ids[i]) + " twice";
                return false;
            }
            const std::uint8_t* e = group->data.data() + 6 + 14 * i;
            values::icon_image icon;
            icon.width = e[0] == 0 ? 256 : e[0];
            icon.height = e[1] == 0 ? 256 : e[1];
            icon.bit_count = get_u16(e + 6);
            auto found = icons.find(ids[i]);
            if (found != icons.end()) icon.data = found->second->data;
            out.icons.push_back(std::move(icon));
        }
    }
    return true;
}

}  // namespace brand
}  // namespace torv
