#include "xml/xml.h"

// clang-format off
#include <windows.h>
#include <msxml2.h>
#include <oleauto.h>
// clang-format on

#include <map>
#include <new>
#include <string>

#include "files/file_system.h"
#include "primitives/handle.h"

namespace torv {

allocator::counted_ptr<wchar_t> to_wide(const char* bytes, unsigned code_page) {
    if (bytes == nullptr) return {};
    int n = MultiByteToWideChar(code_page, 0, bytes, -1, nullptr, 0);
    if (n < 0) n = 0;
    auto buffer = allocator::make_array<wchar_t>(static_cast<size_t>(n) + 1);
    if (buffer) MultiByteToWideChar(code_page, 0, bytes, -1, buffer.get(), n + 1);
    return buffer;
}

namespace xml {
namespace {

// Declared by mingw's headers but missing from its libuuid.
const IID iid_dom_document2 = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// Owner of one COM reference.
template <typename T>
class com_ref {
public:
    com_ref() = default;
    explicit com_ref(T* p) : ptr(p) {}
    com_ref(const com_ref&) = delete;
    com_ref& operator=(const com_ref&) = delete;
    com_ref(com_ref&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
    ~com_ref() { reset(); }
    void reset() {
        if (ptr != nullptr) ptr->Release();
        ptr = nullptr;
    }
    T** out() {
        reset();
        return &ptr;
    }
    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }

private:
    T* ptr = nullptr;
};

// Owner of a BSTR.
class bstr {
public:
    bstr() = default;
    explicit bstr(const wchar_t* text) : value(SysAllocString(text)) {}
    bstr(const bstr&) = delete;
    bstr& operator=(const bstr&) = delete;
    ~bstr() { SysFreeString(value); }
    BSTR* out() {
        SysFreeString(value);
        value = nullptr;
        return &value;
    }
    BSTR get() const { return value; }
    std::wstring str() const {
        return value != nullptr ? std::wstring(value, SysStringLen(value)) : std::wstring();
    }

private:
    BSTR value = nullptr;
};

volatile LONG com_joined = 0;

void join_com_once() {
    if (InterlockedCompareExchange(&com_joined, 1, 0) == 0) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

}  // namespace

// The node's strings and attributes, copied once, and the DOM reference that
// keeps the document alive for select().
class node_imp : public node {
public:
    node_imp() = default;
    ~node_imp() override {
        if (dom != nullptr) dom->Release();
    }
    node_imp(const node_imp&) = delete;
    node_imp& operator=(const node_imp&) = delete;

    // False when a DOM call fails; the object is then discarded.
    bool build(IXMLDOMNode* from);

    const wchar_t* name() override { return node_name.c_str(); }
    const wchar_t* attribute(const wchar_t* key) override {
        if (key == nullptr) return nullptr;
        auto found = attributes.find(key);
        return found != attributes.end() ? found->second.c_str() : nullptr;
    }
    const wchar_t* text() override { return node_text.c_str(); }
    const wchar_t* xml() override { return markup.c_str(); }
    bool enum_attributes(attribute_callback callback, void* context) override;
    bool select(const wchar_t* query, node_callback callback, void* context) override;

private:
    std::wstring node_name;
    std::wstring node_text;
    std::wstring markup;
    std::map<std::wstring, std::wstring> attributes;
    IXMLDOMNode* dom = nullptr;
};

namespace {

// A node object built from a DOM node, or empty when a DOM call failed or
// memory ran out: failures never leave the wrapper as exceptions.
node_ptr make_node(IXMLDOMNode* from) {
    if (from == nullptr) return {};
    try {
        auto made = allocator::make_object<node_imp>();
        if (!made || !made->build(from)) return {};
        return made;
    } catch (...) {
        return {};
    }
}

// Creates the DOM document, hardened for untrusted text.
com_ref<IXMLDOMDocument> create_document() {
    com_ref<IXMLDOMDocument> none;
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(L"MSXML.DomDocument", &clsid))) return none;
    com_ref<IUnknown> unknown;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(unknown.out()))) ||
        !unknown)
        return none;
    if (FAILED(OleRun(unknown.get()))) return none;
    com_ref<IXMLDOMDocument> candidate;
    if (FAILED(unknown->QueryInterface(IID_IXMLDOMDocument, reinterpret_cast<void**>(candidate.out()))) ||
        !candidate)
        return none;

    // The texts come from outside (the storage, the network): no external
    // entities and no DTD, so a document cannot make the parser fetch
    // files or URLs or expand entities without bound. If the service does
    // not take these settings the text is not parsed at all.
    if (FAILED(candidate->put_resolveExternals(VARIANT_FALSE))) return none;
    com_ref<IXMLDOMDocument2> document2;
    if (FAILED(candidate->QueryInterface(iid_dom_document2, reinterpret_cast<void**>(document2.out()))) ||
        !document2)
        return none;
    bstr property(L"ProhibitDTD");
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    if (FAILED(document2->setProperty(property.get(), on))) return none;
    // The selection language stays the service's default: the queries the
    // program runs are written for it.
    return candidate;
}

}  // namespace

bool node_imp::build(IXMLDOMNode* from) {
    bstr value;
    if (FAILED(from->get_nodeName(value.out()))) return false;
    node_name = value.str();
    if (FAILED(from->get_text(value.out()))) return false;
    node_text = value.str();
    if (FAILED(from->get_xml(value.out()))) return false;
    markup = value.str();
    from->AddRef();
    dom = from;

    com_ref<IXMLDOMNamedNodeMap> map;
    HRESULT hr = from->get_attributes(map.out());
    if (FAILED(hr)) return false;
    if (!map) return true;
    for (long i = 0;; ++i) {
        long count = 0;
        if (FAILED(map->get_length(&count))) return false;
        if (i >= count) break;
        // Wine's DOM cannot hand out namespace declarations (xmlns) as
        // items and fails the call; such an item is left out, so that
        // namespaced documents (the service's replies) still load.
        com_ref<IXMLDOMNode> item;
        if (FAILED(map->get_item(i, item.out())) || !item) continue;
        bstr key;
        if (FAILED(item->get_nodeName(key.out()))) return false;
        VARIANT v;
        VariantInit(&v);
        if (FAILED(item->get_nodeValue(&v))) return false;
        HRESULT converted = VariantChangeType(&v, &v, 0, VT_BSTR);
        std::wstring text = SUCCEEDED(converted) && v.bstrVal != nullptr
                                ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal))
                                : std::wstring();
        VariantClear(&v);
        if (FAILED(converted)) return false;
        attributes.emplace(key.str(), text);  // an existing key is kept
    }
    return true;
}

bool node_imp::enum_attributes(attribute_callback callback, void* context) {
    if (callback == nullptr) return false;
    for (const auto& pair : attributes)
        if (callback(pair.first.c_str(), pair.second.c_str(), context)) return true;
    return false;
}

bool node_imp::select(const wchar_t* query, node_callback callback, void* context) {
    if (dom == nullptr) return false;
    bstr text(query != nullptr ? query : L"*");
    if (text.get() == nullptr) return false;
    com_ref<IXMLDOMNodeList> list;
    if (FAILED(dom->selectNodes(text.get(), list.out())) || !list) return false;
    for (long i = 0;; ++i) {
        long count = 0;
        if (FAILED(list->get_length(&count)) || i >= count) return false;
        com_ref<IXMLDOMNode> item;
        if (FAILED(list->get_item(i, item.out())) || !item) return false;
        node_ptr result = make_node(item.get());
        if (!result) return false;
        if (callback != nullptr && callback(result, context)) return true;
    }
}

namespace {

bool keep_first(node_ptr node, void* context) {
    *static_cast<node_ptr*>(context) = node;
    return true;
}

}  // namespace

node_ptr select_first(const node_ptr& root, const wchar_t* query) {
    node_ptr found;
    if (root) root->select(query, &keep_first, &found);
    return found;
}

node_ptr load_text(const wchar_t* text) {
    if (text == nullptr) return {};
    join_com_once();
    com_ref<IXMLDOMDocument> document = create_document();
    if (!document) return {};
    bstr source(text);
    if (source.get() == nullptr) return {};
    VARIANT_BOOL loaded = VARIANT_FALSE;
    if (FAILED(document->loadXML(source.get(), &loaded)) || loaded != VARIANT_TRUE) return {};
    // ProhibitDTD makes the service refuse a DTD; Wine's accepts the setting
    // without acting on it, so a document that still has one is refused here.
    com_ref<IXMLDOMDocumentType> doctype;
    if (FAILED(document->get_doctype(doctype.out())) || doctype) return {};
    com_ref<IXMLDOMElement> element;
    if (FAILED(document->get_documentElement(element.out())) || !element) return {};
    com_ref<IXMLDOMNode> root;
    if (FAILED(element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(root.out()))) || !root)
        return {};
    return make_node(root.get());
}

node_ptr load_file(const wchar_t* path) {
    if (path == nullptr) return {};
    Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return {};
    // Checked before the buffer is sized: a size from the file must not wrap
    // the buffer's length.
    std::uint32_t size = 0;
    if (!file_size_within(file.get(), max_file_size, size)) return {};
    auto buffer = allocator::make_array<char>(static_cast<size_t>(size) + 1);
    if (!buffer) return {};
    // A short or failed read is not parsed: half a file is not the file.
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.get(), size, &got, nullptr) || got != size) return {};
    buffer.get()[size] = '\0';
    auto wide = to_wide(buffer.get(), CP_UTF8);
    return load_text(wide.get());
}

}  // namespace xml
}  // namespace torv
