// The compact row store (see rowstore.hpp).
#include "base/rowstore.hpp"

#include <cstdlib>
#include <new>

namespace tv {

// Blocks come from malloc, so they are released with free.
rowstore::~rowstore()
{
    for (block& b : blocks_) std::free(b.mem);
}

// Block n gets first_block_size << min(n, 8), so sizes double over the first eight blocks and then
// stay at block_size. Capacity is reserved before the malloc, so push_back cannot throw and leak
// the memory. The new block's first row is the current size_.
bool rowstore::new_block(size_t need) noexcept
{
    const size_t doublings = blocks_.size() < 8 ? blocks_.size() : 8;
    const size_t size = first_block_size << doublings;
    static_assert((first_block_size << 8) == block_size);
    // A row larger than a block gets a block of its own, exactly its size:
    // offsets inside a block then always fit in 32 bits.
    const size_t cap = need > size ? (need + 3) & ~size_t(3) : size;
    try {
        blocks_.reserve(blocks_.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    char* mem = static_cast<char*>(std::malloc(cap));
    if (!mem) return false;
    blocks_.push_back(block{mem, cap, 0, size_, 0});
    hint_ = blocks_.size() - 1;
    return true;
}

// Only row 0 of res is read. Each field is either a single null_mark byte, or a length byte (plus
// 4 more bytes when len reaches long_mark) followed by the text and a NUL. For instance, with
// fields "ab" and NULL and 2 below long_mark, need = 4 + (1+2+1) + 1 = 9.
bool rowstore::append(const PGresult* res) noexcept
{
    // The record's size first: header, text and NUL of every field.
    size_t need = sizeof(uint32_t);
    for (int i = 0; i < nfields_; ++i) {
        if (PQgetisnull(res, 0, i)) {
            need += 1;
            continue;
        }
        const size_t len = static_cast<size_t>(PQgetlength(res, 0, i));
        need += (len < long_mark ? 1 : 1 + sizeof(uint32_t)) + len + 1;
    }
    if (blocks_.empty()) {
        if (!new_block(need)) return false;
    } else {
        const block& last = blocks_.back();
        // The free room is the gap between the record data, which grows from the front, and the
        // row offset table, which grows down from the end.
        const size_t left = last.cap - last.used - size_t(last.rows) * sizeof(uint32_t);
        if (left < need && !new_block(need)) return false;
    }
    block& b = blocks_.back();
    char* p = b.mem + b.used;
    const uint32_t offset = static_cast<uint32_t>(b.used);
    // Row k's offset sits at cap-(k+1)*4, so it is written before the fields that fill the space
    // up to it.
    std::memcpy(b.mem + b.cap - (size_t(b.rows) + 1) * sizeof(uint32_t), &offset, sizeof offset);
    for (int i = 0; i < nfields_; ++i) {
        if (PQgetisnull(res, 0, i)) {
            *p++ = static_cast<char>(null_mark);
            continue;
        }
        const uint32_t len = static_cast<uint32_t>(PQgetlength(res, 0, i));
        if (len < long_mark) {
            *p++ = static_cast<char>(len);
        } else {
            *p++ = static_cast<char>(long_mark);
            std::memcpy(p, &len, sizeof len);
            p += sizeof len;
        }
        std::memcpy(p, PQgetvalue(res, 0, i), len);
        p += len;
        *p++ = '\0';
    }
    b.used = static_cast<size_t>(p - b.mem);
    ++b.rows;
    ++size_;
    return true;
}

// Tries the hinted block, then the next one for in-order reads, then binary-searches by first row.
// For example, with blocks starting at 0, 10 and 30, row 25 lands on lo=1. row must lie in [0,
// size_).
rowstore::row_reader rowstore::row(int64_t row) const noexcept
{
    size_t i = hint_ < blocks_.size() ? hint_ : 0;
    if (row < blocks_[i].first || row >= blocks_[i].first + blocks_[i].rows) {
        if (i + 1 < blocks_.size() && row >= blocks_[i + 1].first &&
            row < blocks_[i + 1].first + blocks_[i + 1].rows) {
            ++i;  // the next block: reading in order
        } else {
            size_t lo = 0, hi = blocks_.size();
            while (hi - lo > 1) {
                const size_t mid = (lo + hi) / 2;
                if (blocks_[mid].first <= row) lo = mid;
                else hi = mid;
            }
            i = lo;
        }
        hint_ = i;
    }
    const block& b = blocks_[i];
    const size_t k = static_cast<size_t>(row - b.first);
    uint32_t offset;
    std::memcpy(&offset, b.mem + b.cap - (k + 1) * sizeof(uint32_t), sizeof offset);
    return row_reader(b.mem + offset);
}

bool rowstore::copy_into(PGresult* dest) const noexcept
{
    // PQsetvalue takes an int row index.
    if (size_ > INT32_MAX) return false;  // more rows than a libpq result holds
    for (int64_t r = 0; r < size_; ++r) {
        row_reader reader = row(r);
        for (int i = 0; i < nfields_; ++i) {
            size_t len;
            const char* text = reader.next(len);
            // PQsetvalue takes a null value, or a length of -1, as SQL NULL.
            if (!PQsetvalue(dest, static_cast<int>(r), i, const_cast<char*>(text),
                            text ? static_cast<int>(len) : -1))
                return false;
        }
    }
    return true;
}

}  // namespace tv
