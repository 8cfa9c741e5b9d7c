// Routing-netlink: attributes, link kinds and the locks that guard them.
#pragma once

#include "drivers/net/kernel_api/core.h"
#include "drivers/net/kernel_api/netdevice.h"
#include "drivers/net/kernel_api/types.h"

struct nlattr {
  u16 nla_len;  // header included
  u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);

constexpr int NLA_HDRLEN = 4;

inline void *nla_data(const nlattr *nla) {
  return const_cast<u8 *>(reinterpret_cast<const u8 *>(nla) + NLA_HDRLEN);
}

struct netlink_ext_ack {
  const char *msg;
  const nlattr *bad_attr;
};

constexpr int IFLA_ADDRESS = 1;
constexpr int IFLA_IFNAME = 3;
constexpr int IFLA_MAX = 64;

struct rtnl_link_ops {
  list_head list;  // the kernel proper's list of kinds
  const char *kind;
  u64 priv_size;
  void (*setup)(net_device *dev);
  int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
  int (*newlink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
  void (*dellink)(net_device *dev, list_head *head);
};
static_assert(offsetof(rtnl_link_ops, kind) == 16 && offsetof(rtnl_link_ops, setup) == 32 &&
              offsetof(rtnl_link_ops, dellink) == 56 && sizeof(rtnl_link_ops) == 64);

// Held for writing while per-namespace operations and link kinds change.
extern "C" rw_semaphore pernet_ops_rwsem;

extern "C" void rtnl_lock(void);
extern "C" void rtnl_unlock(void);
extern "C" int __rtnl_link_register(rtnl_link_ops *ops);
extern "C" void __rtnl_link_unregister(rtnl_link_ops *ops);
extern "C" void rtnl_link_unregister(rtnl_link_ops *ops);
