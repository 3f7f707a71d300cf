// The rows of a query result, read from libpq one row at a time and kept
// compactly until the cursor turns them into Python objects.
//
// A libpq result keeps a pointer and a length for every field besides the
// text: for narrow rows that doubles their size, and the whole result stays
// alive while fetchall() builds the Python rows next to it. Here a row costs
// its text, one byte per field for its length (five for long values), a NUL
// after each value (typecasters may rely on it, as on PQgetvalue's) and four
// bytes of index. Nothing here touches Python: rows are appended with the
// interpreter released.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tv {

class rowstore {
public:
    explicit rowstore(int nfields) noexcept : nfields_(nfields) {}
    ~rowstore();
    rowstore(const rowstore&) = delete;
    rowstore& operator=(const rowstore&) = delete;

    int nfields() const noexcept { return nfields_; }
    int64_t size() const noexcept { return size_; }

    // Appends row 0 of `res` (a PGRES_SINGLE_TUPLE result with nfields()
    // fields): false when memory ran out (the store is unchanged).
    bool append(const PGresult* res) noexcept;

    // The fields of one row, read in order.
    class row_reader {
    public:
        row_reader() noexcept = default;
        // The next field: its text (NUL-terminated) and length, or null for
        // SQL NULL.
        const char* next(size_t& len) noexcept
        {
            const unsigned char head = static_cast<unsigned char>(*p_++);
            if (head == null_mark) {
                len = 0;
                return nullptr;
            }
            if (head == long_mark) {
                uint32_t n;
                std::memcpy(&n, p_, sizeof n);
                p_ += sizeof n;
                len = n;
            } else {
                len = head;
            }
            const char* text = p_;
            p_ += len + 1;
            return text;
        }

    private:
        friend class rowstore;
        explicit row_reader(const char* p) noexcept : p_(p) {}
        const char* p_ = nullptr;
    };

    // The reader of row `row` (0 <= row < size()).
    row_reader row(int64_t row) const noexcept;

    // Copies every row into `dest` (a result with the same fields and no
    // rows, as PQcopyResult makes): false when libpq ran out of memory.
    bool copy_into(PGresult* dest) const noexcept;

private:
    static constexpr unsigned char null_mark = 0xff;
    static constexpr unsigned char long_mark = 0xfe;
    // Each block holds the rows' records growing up from its start and their
    // offsets growing down from its end. Blocks start small and double up to
    // the largest size: a one-row result takes a few KiB, not a megabyte.
    static constexpr size_t first_block_size = size_t(1) << 12;
    static constexpr size_t block_size = size_t(1) << 20;

    struct block {
        char* mem;
        size_t cap;
        size_t used;      // bytes of records
        int64_t first;    // the number of the block's first row
        uint32_t rows;
    };

    bool new_block(size_t need) noexcept;

    int nfields_;
    int64_t size_ = 0;
    std::vector<block> blocks_;
    // The block the last row() call found: rows are mostly read in order.
    mutable size_t hint_ = 0;
};

}  // namespace tv
