#!/usr/bin/python3
"""Checks of module_versions.py: what its interface checksums cover, and the
use of a kernel proper's own checksum table.

  module_versions_test.py SCRIPT HEADERS OBJECT TABLE
      OBJECT: the compiled driver; TABLE: a kernel checksum table that has
      every interface it imports.
"""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT, HEADERS, OBJECT, TABLE = sys.argv[1:5]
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
                source = read(path)
                self.assertEqual(source.count(text), 1, f"{header} should hold {text!r} once")
                with open(path, "w") as f:
                    f.write(source.replace(text, replacement))
                sums = versions.interface_checksums(headers)
                self.assertEqual(sorted(sums), sorted(base))
                for name in changed:
                    self.assertNotEqual(sums[name], base[name], f"{name} should change")
                for name in kept:
                    self.assertEqual(sums[name], base[name], f"{name} should not change")


def read(path):
    with open(path) as f:
        return f.read()


def table_lines():
    return read(TABLE).splitlines()


def table_of(lines):
    return {line.split()[1]: int(line.split()[0], 16) for line in lines if line.strip()}


class kernel_checksum_table(unittest.TestCase):
    def run_script(self, mode, lines, scratch):
        table = os.path.join(scratch, "kernel.checksums")
        with open(table, "w") as f:
            f.write("\n".join(lines) + "\n")
        output = os.path.join(scratch, "out.cpp")
        arguments = ["--headers", HEADERS, "--vermagic", "6.1.0 SMP preempt mod_unload modversions ",
                     "--output", output, "--kernel-checksums", table]
        if mode == "modpost":
            arguments += ["--object", OBJECT, "--name", "dummy"]
        run = subprocess.run([sys.executable, SCRIPT, mode] + arguments, capture_output=True, text=True)
        text = read(output) if os.path.exists(output) else None
        return run, table, text

    def test_the_tables_checksums_fill_the_versions(self):
        with tempfile.TemporaryDirectory() as scratch:
            run, _, text = self.run_script("modpost", table_lines(), scratch)
            self.assertEqual(run.returncode, 0, run.stderr)
            entries = {name: int(value, 16) for value, name in re.findall(r'\{(0x[0-9a-f]+)ull, "(\w+)"\}', text)}
            self.assertEqual(len(entries), 30)
            table = table_of(table_lines())
            self.assertEqual(entries, {name: table[name] for name in entries})
            self.assertIn("module_layout", entries)
            self.assertNotIn("netif_rx", entries)  # in the table, not imported

    def test_the_simulated_kernel_takes_the_table(self):
        with tempfile.TemporaryDirectory() as scratch:
            run, _, text = self.run_script("kernel-table", table_lines(), scratch)
            self.assertEqual(run.returncode, 0, run.stderr)
            entries = {name: int(value, 16) for name, value in re.findall(r'\{"(\w+)", (0x[0-9a-f]+)ull\}', text)}
            self.assertEqual(entries, table_of(table_lines()))

    def test_a_table_lacking_an_interface_the_module_needs_is_refused(self):
        for lacking in ("consume_skb", "module_layout", "__fentry__, this_cpu_off"):
            with self.subTest(lacking), tempfile.TemporaryDirectory() as scratch:
                names = lacking.split(", ")
                lines = [line for line in table_lines() if not line.strip() or line.split()[1] not in names]
                run, table, text = self.run_script("modpost", lines, scratch)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(f"kernel checksum table {table} lacks interfaces that dummy.o needs: {lacking}\n",
                              run.stderr)
                self.assertIsNone(text)

    def test_a_malformed_table_is_refused_with_its_line(self):
        cases = [
            ("0x1234abcd\tconsume_skb\tvmlinux",
             "expected a checksum and a name, found '0x1234abcd\\tconsume_skb\\tvmlinux'"),
            ("consume_skb", "expected a checksum and a name, found 'consume_skb'"),
            ("0x12g4abcd consume_skb", "'0x12g4abcd' is not a hexadecimal checksum of at most 64 bits"),
            ("0x10000000000000000 consume_skb",
             "'0x10000000000000000' is not a hexadecimal checksum of at most 64 bits"),
            ("-0x1 consume_skb", "'-0x1' is not a hexadecimal checksum of at most 64 bits"),
            (table_lines()[0], "a second checksum for " + table_lines()[0].split()[1]),
        ]
        for line, message in cases:
            for mode in ("modpost", "kernel-table"):
                with self.subTest(line=line, mode=mode), tempfile.TemporaryDirectory() as scratch:
                    lines = table_lines()
                    run, table, text = self.run_script(mode, lines + [line], scratch)
                    self.assertNotEqual(run.returncode, 0)
                    self.assertIn(f"{table}:{len(lines) + 1}: {message}", run.stderr)
                    self.assertIsNone(text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[5:])
