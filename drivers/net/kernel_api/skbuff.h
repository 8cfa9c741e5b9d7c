// Packet buffers as a network driver sees them.
#pragma once

#include "drivers/net/kernel_api/types.h"

struct net_device;

struct skb_shared_hwtstamps {
  u64 hwtstamp;
};

// Lies at head + end of every buffer.
struct skb_shared_info {
  u8 flags;
  u8 meta_len;
  u8 nr_frags;
  u8 tx_flags;
  u16 gso_size;
  u16 gso_segs;
  u32 gso_type;
  u32 reserved;
  skb_shared_hwtstamps hwtstamps;
};
static_assert(offsetof(skb_shared_info, tx_flags) == 3 && offsetof(skb_shared_info, hwtstamps) == 16 &&
              sizeof(skb_shared_info) == 24);

struct sk_buff {
  sk_buff *next;
  sk_buff *prev;
  net_device *dev;
  u32 len;
  u32 data_len;
  u32 users;
  // An offset from head, not a pointer.
  u32 end;
  u8 *head;
  u8 *data;
};
static_assert(offsetof(sk_buff, dev) == 16 && offsetof(sk_buff, len) == 24 && offsetof(sk_buff, end) == 36 &&
              offsetof(sk_buff, head) == 40 && offsetof(sk_buff, data) == 48 && sizeof(sk_buff) == 56);

constexpr u8 SKBTX_HW_TSTAMP = 0x01;
constexpr u8 SKBTX_SW_TSTAMP = 0x02;

// Adds the offset to the buffer start: head 0x1000 with end 0x140 gives 0x1140. The result is
// writable even through a const sk_buff, since the record lies in the buffer and not in the
// sk_buff itself.
inline skb_shared_info *skb_shinfo(const sk_buff *skb) {
  return reinterpret_cast<skb_shared_info *>(skb->head + skb->end);
}

extern "C" void skb_clone_tx_timestamp(sk_buff *skb);
// A null hwtstamps asks for a software time stamp taken at the call.
extern "C" void skb_tstamp_tx(sk_buff *orig_skb, skb_shared_hwtstamps *hwtstamps);
// Drops one reference; the buffer is freed when the last one goes.
extern "C" void consume_skb(sk_buff *skb);
