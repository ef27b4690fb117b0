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
      : m_data(std::move(other.m_data)), m_size(other.m_size), m_capacity(other.m_capacity) {
    other.m_size = other.m_capacity = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    m_data = std::move(other.m_data);
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    other.m_size = other.m_capacity = 0;
    return *this;
  }

  // Sets the size to `size` bytes: the first bytes keep their values up to
  // the old size, any bytes beyond are indeterminate. Growing past the
  // capacity reallocates; throws std::bad_alloc when that fails (the buffer
  // is then unchanged).
  void resize(size_t size) {
    if (size > m_capacity) {
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
      if (m_size > 0) std::memcpy(bigger.get(), m_data.get(), m_size);
      m_data.swap(bigger);
      m_capacity = size;
    }
    m_size = size;
  }

  uint8_t* data() { return m_data.get(); }
  const uint8_t* data() const { return m_data.get(); }
  size_t size() const { return m_size; }
  // Bytes allocated; a refused frame must not make it grow.
  size_t capacity() const { return m_capacity; }
  bool empty() const { return m_size == 0; }
  uint8_t& operator[](size_t i) { return m_data[i]; }
  const uint8_t& operator[](size_t i) const { return m_data[i]; }

 private:
  std::unique_ptr<uint8_t[]> m_data;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_BYTE_BUFFER_H_
