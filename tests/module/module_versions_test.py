#!/usr/bin/python3
"""Checks of module_versions.py: what its interface checksums cover.

  module_versions_test.py SCRIPT HEADERS
"""

import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

SCRIPT, HEADERS = sys.argv[1:3]
spec = importlib.util.spec_from_file_location("module_versions", SCRIPT)
versions = importlib.util.module_from_spec(spec)
spec.loader.exec_module(versions)

# Interfaces whose declarations reach no network record.
UNRELATED = ["get_random_bytes", "down_write", "param_ops_int", "module_layout", "this_cpu_off", "__fentry__"]
PACKET = ["consume_skb", "skb_tstamp_tx", "skb_clone_tx_timestamp", "register_netdevice"]
DEVICE = ["register_netdevice", "alloc_netdev_mqs", "ether_setup", "eth_validate_addr", "__rtnl_link_register"]
LINK = ["__rtnl_link_register", "__rtnl_link_unregister", "rtnl_link_unregister"]

# (what, header, text, replacement, checksums that must change, checksums that must not)
CHANGES = [
    ("shared-info layout, reached only through skb_shinfo", "skbuff.h",
     "u8 nr_frags;\n  u8 tx_flags;", "u8 tx_flags;\n  u8 nr_frags;", PACKET, UNRELATED),
    ("where skb_shinfo finds the shared info", "skbuff.h",
     "skb->head + skb->end", "skb->data + skb->end", PACKET, UNRELATED),
    ("time-stamp flag", "skbuff.h", "SKBTX_SW_TSTAMP = 0x02", "SKBTX_SW_TSTAMP = 0x04", PACKET, UNRELATED),
    ("interface flag", "netdevice.h", "IFF_NOARP = 0x80", "IFF_NOARP = 0x100", DEVICE, UNRELATED),
    ("private interface flag", "netdevice.h", "IFF_LIVE_ADDR_CHANGE = 0x8000", "IFF_LIVE_ADDR_CHANGE = 0x4000",
     DEVICE, UNRELATED),
    ("feature bit", "netdevice.h", "NETIF_F_GSO_FRAGLIST_BIT = 34", "NETIF_F_GSO_FRAGLIST_BIT = 35", DEVICE,
     UNRELATED),
    ("time-stamping capability flag", "netdevice.h", "SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1",
     "SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 0", ["ethtool_op_get_ts_info"] + DEVICE, UNRELATED),
    ("address length", "netdevice.h", "ETH_ALEN = 6", "ETH_ALEN = 8", ["dev_addr_mod"] + DEVICE, UNRELATED),
    ("attribute header size", "rtnetlink.h", "NLA_HDRLEN = 4", "NLA_HDRLEN = 8", LINK + ["register_netdevice"],
     UNRELATED),
    ("attribute number", "rtnetlink.h", "IFLA_ADDRESS = 1", "IFLA_ADDRESS = 2", LINK, UNRELATED),
    ("error number", "types.h", "#define EADDRNOTAVAIL 99", "#define EADDRNOTAVAIL 98",
     LINK + ["register_netdevice", "get_random_bytes"], ["rtnl_lock", "__fentry__", "__SCT__cond_resched"]),
    ("module record the loader reads", "module.h", "u16 perm;", "u32 perm;", ["module_layout", "param_ops_int"],
     ["register_netdevice", "get_random_bytes", "consume_skb"]),
    # Changes that make no difference to a caller.
    ("parameter name of an accessor", "skbuff.h",
     "skb_shinfo(const sk_buff *skb) {\n  return reinterpret_cast<skb_shared_info *>(skb->head + skb->end);",
     "skb_shinfo(const sk_buff *buf) {\n  return reinterpret_cast<skb_shared_info *>(buf->head + buf->end);",
     [], PACKET + DEVICE + UNRELATED),
    ("parameter name of an interface", "netdevice.h", "register_netdevice(net_device *dev)",
     "register_netdevice(net_device *device)", [], PACKET + DEVICE + UNRELATED),
    ("comment", "netdevice.h", "// Feature bit numbers.", "// The bits of the feature sets.", [],
     PACKET + DEVICE + UNRELATED),
]


class checksums(unittest.TestCase):
    def test_a_change_changes_exactly_the_checksums_that_reach_it(self):
        base = versions.interface_checksums(HEADERS)
        for what, header, text, replacement, changed, kept in CHANGES:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                headers = os.path.join(scratch, "kernel_api")
                shutil.copytree(HEADERS, headers)
                path = os.path.join(headers, header)
                source = open(path).read()
                self.assertEqual(source.count(text), 1, f"{header} should hold {text!r} once")
                with open(path, "w") as f:
                    f.write(source.replace(text, replacement))
                sums = versions.interface_checksums(headers)
                self.assertEqual(sorted(sums), sorted(base))
                for name in changed:
                    self.assertNotEqual(sums[name], base[name], f"{name} should change")
                for name in kept:
                    self.assertEqual(sums[name], base[name], f"{name} should not change")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
