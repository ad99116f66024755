/*
 * Turns the decoder's code tables, whose codes are strings of '0' and '1', into books for writing
 * and drawing symbols. All books are built together on the first lookup and kept, so the pointers
 * handed out stay valid while the program runs.
 */
#include "tools/writer/code_books.h"

#include <cstring>
#include <string>

#include "decoder/code_tables.h"

namespace qvawriter {

namespace {

CodeBook makeCodeBook(const CodeTableInfo& info) {
    CodeBook book;
    book.count = info.count;
    book.offset = info.offset;
    for (uint32_t i = 0; i < info.count; ++i) {
        const char* bits = info.codes[i];
        uint32_t code = 0;
        uint32_t length = 0;
        for (; bits[length] != '\0'; ++length)
            code = code << 1 | uint32_t(bits[length] - '0');
        book.code[i] = code;
        book.length[i] = length;
        if (length > book.maxLength) book.maxLength = length;
    }
    // A complete prefix code covers every maxLength-bit prefix exactly once.
    book.symbolOfPrefix.assign(size_t{1} << book.maxLength, 0);
    // Each code fills the slots that begin with it. With maxLength 4, the code 01 has spare 2 and
    // first 4, so it takes slots 4 to 7: 4 of 16, the probability 2^-2 that draw() relies on.
    for (uint32_t i = 0; i < info.count; ++i) {
        const uint32_t spare = book.maxLength - book.length[i];
        const uint32_t first = book.code[i] << spare;
        for (uint32_t p = 0; p < (1u << spare); ++p) {
            book.symbolOfPrefix[first + p] = static_cast<uint8_t>(i);
        }
    }
    return book;
}

// Books stand in the order of codeTableList, which lets findCodeBook use one index for both.
struct AllBooks {
    std::vector<CodeBook> books;
    AllBooks() {
        books.reserve(codeTableCount);
        for (uint32_t t = 0; t < codeTableCount; ++t)
            books.push_back(makeCodeBook(codeTableList[t]));
    }
};

const AllBooks& allBooks() {
    static const AllBooks books;
    return books;
}

}  // namespace

const CodeBook* findCodeBook(const char* name) {
    for (uint32_t t = 0; t < codeTableCount; ++t) {
        if (std::strcmp(codeTableList[t].name, name) == 0) return &allBooks().books[t];
    }
    return nullptr;
}

const CodeBooksV7& codeBooksV7() {
    static const CodeBooksV7 books = [] {
        // Value initialisation leaves quant[0][0] and quant[1][0] null, as the loop starts at 1.
        CodeBooksV7 b{};
        b.resolutionDelta = findCodeBook("v7ResolutionDelta");
        b.scfSelect = findCodeBook("v7ScfSelect");
        b.scfDelta = findCodeBook("v7ScfDelta");
        for (int r = 1; r <= 7; ++r) {
            const std::string base = "v7Quant" + std::to_string(r);
            b.quant[0][r] = findCodeBook((base + " set A").c_str());
            b.quant[1][r] = findCodeBook((base + " set B").c_str());
        }
        return b;
    }();
    return books;
}

}  // namespace qvawriter
