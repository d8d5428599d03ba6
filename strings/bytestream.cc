/*
 * Implements byte sources, which yield fragments through Peek and consume them through Skip, and
 * byte sinks, which take bytes through Append. A sink can also lend a writable region through
 * GetAppendBuffer: the writer fills it and passes that same pointer back to Append, which then
 * only advances instead of copying. The sinks differ in where bytes land: a fixed array that
 * clips, a fixed array with no bound, an array that grows, or a string.
 */
#include "strings/bytestream.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace strings {

namespace {

// What every GetAppendBuffer requires of its caller: a non-empty request,
// and a scratch buffer that could hold it.
void CheckAppendBufferArguments(size_t min_capacity, size_t scratch_capacity) {
  CHECK_GE(min_capacity, 1);
  CHECK_GE(scratch_capacity, min_capacity);
}

}  // namespace

ByteSource::~ByteSource() {}

// Copies one fragment at a time, so each copy is at most the current fragment's size. For example,
// n = 10 over fragments of 6 and 8 appends 6, then 4, and leaves 4 bytes unread. A source that
// runs dry before n bytes is fatal, not a short copy.
void ByteSource::CopyTo(ByteSink* sink, size_t n) {
  while (n > 0) {
    StringPiece fragment = Peek();
    if (fragment.empty()) {
      LOG(FATAL) << "ByteSource::CopyTo() overran input.";
    }
    size_t k = std::min(n, static_cast<size_t>(fragment.size()));
    sink->Append(fragment.data(), k);
    Skip(k);
    n -= k;
  }
}

ByteSink::~ByteSink() {}

// Takes ownership of the block and deletes it after copying; null does nothing.
void ByteSink::AppendMemBlock(MemBlock* block) {
  if (block == nullptr) return;
  Append(block->data(), block->length());
  delete block;
}

size_t ByteSink::MinAppendMemBlockLength() const { return 512; }

// The base sink always lends the caller's scratch, so the writer's bytes reach it later through
// Append.
char* ByteSink::GetAppendBuffer(size_t min_capacity,
                                size_t /*desired_capacity_hint*/,
                                char* scratch, size_t scratch_capacity,
                                size_t* allocated_capacity) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  *allocated_capacity = scratch_capacity;
  return scratch;
}

void ByteSink::Flush() {}

ArrayByteSource::~ArrayByteSource() {}

void ArrayByteSource::Skip(size_t n) {
  CHECK_LE(n, input_.size());
  input_.remove_prefix(n);
}

CheckedArrayByteSink::~CheckedArrayByteSink() {}

// Clips each write to the room left and records the overflow. With 4 bytes of room, a 10-byte
// append copies 4, sets overflowed_, and grows size_ by 4; later appends copy nothing. Bytes
// already at the cursor (a lent region) are counted without copying.
void CheckedArrayByteSink::Append(const char* bytes, size_t n) {
  size_t room = capacity_ - size_;
  if (n > room) {
    n = room;
    overflowed_ = true;
  }
  if (n > 0 && bytes != outbuf_ + size_) {
    CHECK(!(outbuf_ <= bytes && bytes < (outbuf_ + capacity_)))
        << "Append() bytes[] overlaps with outbuf_[]";
    memcpy(outbuf_ + size_, bytes, n);
  }
  size_ += n;
}

size_t CheckedArrayByteSink::MinAppendMemBlockLength() const {
  return static_cast<size_t>(-1);
}

char* CheckedArrayByteSink::GetAppendBuffer(size_t min_capacity,
                                            size_t /*desired_capacity_hint*/,
                                            char* scratch,
                                            size_t scratch_capacity,
                                            size_t* allocated_capacity) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  size_t room = capacity_ - size_;
  // Lends the sink's own space only when the remaining room covers min_capacity; otherwise it
  // lends scratch, which Append then copies and may clip.
  if (room >= min_capacity) {
    *allocated_capacity = room;
    return outbuf_ + size_;
  }
  *allocated_capacity = scratch_capacity;
  return scratch;
}

LimitByteSource::~LimitByteSource() {}

size_t LimitByteSource::Available() const {
  return std::min(limit_, source_->Available());
}

// Trims the fragment to limit_, so readers never see past the limit.
StringPiece LimitByteSource::Peek() {
  StringPiece piece = source_->Peek();
  if (static_cast<size_t>(piece.size()) > limit_) {
    piece.set(piece.data(), static_cast<StringPiece::size_type>(limit_));
  }
  return piece;
}

// Skip and CopyTo both refuse more than limit_ and then lower it, so limit_ always counts the
// bytes still allowed.
void LimitByteSource::Skip(size_t n) {
  CHECK_LE(n, limit_);
  source_->Skip(n);
  limit_ -= n;
}

void LimitByteSource::CopyTo(ByteSink* sink, size_t n) {
  CHECK_LE(n, limit_);
  source_->CopyTo(sink, n);
  limit_ -= n;
}

UncheckedArrayByteSink::~UncheckedArrayByteSink() {}

// The destination has no recorded capacity, so the caller must provide room for every byte
// appended. Data equal to dest_ is a filled lent region and only advances.
void UncheckedArrayByteSink::Append(const char* data, size_t n) {
  if (data != dest_) {
    // Append() data[] must not lie in the region it is copied to.
    CHECK(!(dest_ <= data && data < (dest_ + n)))
        << "Append() data[] overlaps with dest_[]";
    if (n > 0) memcpy(dest_, data, n);
  }
  dest_ += n;
}

char* UncheckedArrayByteSink::GetAppendBuffer(size_t min_capacity,
                                              size_t desired_capacity_hint,
                                              char* /*scratch*/,
                                              size_t scratch_capacity,
                                              size_t* allocated_capacity) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  *allocated_capacity = std::max(min_capacity, desired_capacity_hint);
  return dest_;
}

GrowingArrayByteSink::GrowingArrayByteSink(size_t estimated_size)
    : capacity_(estimated_size), buf_(new char[estimated_size]) {}

GrowingArrayByteSink::~GrowingArrayByteSink() { delete[] buf_; }

size_t GrowingArrayByteSink::MinAppendMemBlockLength() const {
  return static_cast<size_t>(-1);
}

void GrowingArrayByteSink::Append(const char* bytes, size_t n) {
  // Whether the bytes sit at the cursor is decided before Expand, which can move buf_.
  const bool in_place = bytes == buf_ + size_;
  if (!in_place) {
    CHECK(!(buf_ <= bytes && bytes < (buf_ + capacity_)))
        << "Append() bytes[] overlaps with buf_[]";
  }
  const size_t room = capacity_ - size_;
  if (n > room) Expand(n - room);
  if (n > 0 && !in_place) memcpy(buf_ + size_, bytes, n);
  size_ += n;
}

char* GrowingArrayByteSink::GetAppendBuffer(size_t min_capacity,
                                            size_t desired_capacity_hint,
                                            char* /*scratch*/,
                                            size_t scratch_capacity,
                                            size_t* allocated_capacity) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  const size_t room = capacity_ - size_;
  if (room < min_capacity) {
    Expand(std::max(min_capacity, desired_capacity_hint) - room);
  }
  *allocated_capacity = capacity_ - size_;
  return buf_ + size_;
}

// Hands the array to the caller, who then owns it, and leaves the sink empty with no buffer.
char* GrowingArrayByteSink::GetBuffer(size_t* nbytes) {
  ShrinkToFit();
  char* buffer = buf_;
  *nbytes = size_;
  buf_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  return buffer;
}

void GrowingArrayByteSink::ShrinkToFit() {
  // With capacity 1000, a size of 600 reallocates to 600, while a size of 800 keeps the array.
  if (capacity_ > 256 && size_ < capacity_ * 3 / 4) Reallocate(size_);
}

void GrowingArrayByteSink::Expand(size_t amount) {
  // Grows by at least amount and to at least 1.5 times the capacity: capacity 100 plus 10 becomes
  // 150.
  Reallocate(std::max(capacity_ + amount, capacity_ * 3 / 2));
}

void GrowingArrayByteSink::Reallocate(size_t new_capacity) {
  char* bigger = new char[new_capacity];
  if (size_ > 0) memcpy(bigger, buf_, size_);
  delete[] buf_;
  buf_ = bigger;
  capacity_ = new_capacity;
}

StringByteSink::~StringByteSink() {}

size_t StringByteSink::MinAppendMemBlockLength() const {
  return static_cast<size_t>(-1);
}

void StringByteSink::Append(const char* data, size_t n) {
  // A pending loan grew the string past its real end. Data at the lent offset keeps exactly n
  // bytes; any other data first cuts the string back to the lent offset.
  if (lent_) {
    // The string was grown over the lent region: keep what was written in
    // place, drop the rest.
    lent_ = false;
    const char* lent = &(*dest_)[0] + lent_offset_;
    if (data == lent) {
      CHECK_LE(n, dest_->size() - lent_offset_);
      dest_->resize(lent_offset_ + n);
      return;
    }
    CHECK(!(lent <= data && data < &(*dest_)[0] + dest_->size()))
        << "Append() data[] overlaps with the lent buffer";
    dest_->resize(lent_offset_);
  }
  dest_->append(data, n);
}

char* StringByteSink::GetAppendBuffer(size_t min_capacity,
                                      size_t desired_capacity_hint,
                                      char* /*scratch*/,
                                      size_t /*scratch_capacity*/,
                                      size_t* allocated_capacity) {
  if (lent_) dest_->resize(lent_offset_);  // an earlier loan never used
  // With a 5-byte string, min 3 and hint 10, the string becomes 15 bytes and the writer gets index
  // 5; a later Append of 7 bytes from there trims it to 12.
  const size_t len = std::max(min_capacity, desired_capacity_hint);
  lent_ = true;
  lent_offset_ = dest_->size();
  // Growing the string (rather than writing into reserved space past its
  // end) keeps every byte the caller writes inside the string.
  dest_->resize(lent_offset_ + len);
  *allocated_capacity = len;
  return &(*dest_)[0] + lent_offset_;
}

}  // namespace strings
