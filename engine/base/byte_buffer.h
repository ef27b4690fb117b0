// A byte buffer whose storage is not zeroed when it is allocated or grown.
// Receive and framing buffers are sized for the largest message (1 MiB by
// default) but mostly carry far less: pages that are never written are never
// made resident, so an idle or lightly used buffer costs address space only.
// (A std::vector would write every byte on resize; a vector with a
// default-initialising allocator still loops over every element in
// unoptimised builds.)
//
// Not thread safe: one owner at a time.
#ifndef VARNO_ENGINE_BASE_BYTE_BUFFER_H_
#define VARNO_ENGINE_BASE_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ts {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t size) { resize(size); }
  // Moving hands the storage over and leaves an empty buffer behind.
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    other.size_ = other.capacity_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
    return *this;
  }

  // Sets the size to `size` bytes: the first bytes keep their values up to
  // the old size, any bytes beyond are indeterminate. Growing past the
  // capacity reallocates; throws std::bad_alloc when that fails (the buffer
  // is then unchanged).
  void resize(size_t size) {
    if (size > capacity_) {
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_.swap(bigger);
      capacity_ = size;
    }
    size_ = size;
  }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Bytes allocated; a refused frame must not make it grow.
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_BYTE_BUFFER_H_
