// A byte vector whose storage is not zeroed when it is allocated or grown.
// Receive and framing buffers are sized for the largest message (1 MiB by
// default) but mostly carry far less: pages that are never written are never
// made resident, so an idle or lightly used buffer costs address space only.
#ifndef VARNO_ENGINE_BASE_BYTE_BUFFER_H_
#define VARNO_ENGINE_BASE_BYTE_BUFFER_H_

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ts {

// std::allocator, except that a value-initialising construct (what resize()
// and the size constructor ask for) default-initialises instead, which for
// bytes means leaving them as the allocator returned them.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_BYTE_BUFFER_H_
