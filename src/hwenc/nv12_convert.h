#pragma once
// BGRA pictures into the NV12 pictures an encoder's input rotates through, each brought up
// to date by converting only what changed since it was last written: a shared screen
// mostly changes in a few places from one frame to the next, and the conversion of a whole
// 1080p picture costs about as much as a tenth of its encode.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "src/hwenc/h264_encoder.h"
#include "utils/changed_area.h"

namespace vokari::hwenc {

struct Nv12Planes {
  uint8_t* y = nullptr;
  int y_stride = 0;
  uint8_t* uv = nullptr;  // U and V interleaved, half the rows
  int uv_stride = 0;
};

// Converts `area` of `picture` (cropped to width x height, both even; the picture at
// least that large) into `out`.
void convert_to_nv12(const BgraPicture& picture, const ChangedArea& area, const Nv12Planes& out, uint32_t width,
                     uint32_t height);

// What each of N rotating pictures lacks: every change handed in is owed by every slot
// until that slot is written again. A slot starts owing everything.
template <std::size_t N>
class ChangedSince {
 public:
  // The area slot `slot` must convert to show a picture that changed by `change` since the
  // picture handed in before it; the other slots owe `change` from now on.
  ChangedArea take(std::size_t slot, const ChangedArea& change) {
    owe(change);
    return std::exchange(owed_[slot], ChangedArea::nothing());
  }
  // A picture that changed by `change` was not converted into any slot: all owe it.
  void owe(const ChangedArea& change) {
    for (ChangedArea& owed : owed_) owed.add(change);
  }
  // The slot's picture was lost (its buffer replaced): it owes everything.
  void forget(std::size_t slot) { owed_[slot].set_everything(); }

 private:
  std::array<ChangedArea, N> owed_{};
};

}  // namespace vokari::hwenc
