#pragma once

#include <cstddef>

namespace torv {

// A catalog key the program shows and its English text.
struct builtin_text_entry {
    const wchar_t* key;
    const wchar_t* english;
};

// Every key the program shows, in the order a translator meets them, with
// the English text that answers when no catalog of the package has it.
const builtin_text_entry* builtin_texts(std::size_t* count);
// The built-in English text of key; null for a key the program does not use
// (a literal text of meta.xml, say), which then stands for itself.
const wchar_t* builtin_text(const wchar_t* key);

}  // namespace torv
