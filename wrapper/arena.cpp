// Work arena: blocks are handed out upward and never freed one by one; the
// whole arena becomes free again when the last live block is released.
#include "wrapper/arena.h"

#include "wrapper/wrapper_globals.h"

extern "C" void* arena_alloc(int32_t size) {
  if (size < 0) return nullptr;

  uint32_t& next = pointer_slot_word(PTR_ARENA_NEXT);
  uint32_t cursor = next != 0 ? next : pointer_slot_word(PTR_ARENA_START);
  // Worked out in 64 bits: a block that would run past the top of the
  // address space is refused without moving the cursor, so a wrapped end can
  // neither slip under the bound nor send later blocks below the arena.
  uint64_t block = (uint64_t{cursor} + 3) & ~uint64_t{3};
  uint64_t block_end = block + static_cast<uint32_t>(size);
  if (block_end > UINT32_MAX) return nullptr;

  // Stored before the bound test on purpose: a refused block still moves
  // the cursor, so later requests fail too until the arena empties.
  next = static_cast<uint32_t>(block_end);
  uint32_t limit = pointer_slot_word(PTR_ARENA_END);
  if (limit != 0 && block_end >= limit) return nullptr;

  ++pointer_slot_word(PTR_ARENA_LIVE_COUNT);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(block));
}

extern "C" void arena_release(void*) {
  uint32_t& live = pointer_slot_word(PTR_ARENA_LIVE_COUNT);
  if (--live == 0) pointer_slot_word(PTR_ARENA_NEXT) = pointer_slot_word(PTR_ARENA_START);
}
