#!/usr/bin/python3
"""Wrong versions of the dummy driver, each with one fault the tests must catch.

  wrong_drivers.py NAME SOURCE OUTPUT
      writes SOURCE with the edits of the wrong driver NAME to OUTPUT.

Each edit's text must occur exactly once in SOURCE: a change to the driver
that moves it fails the build instead of quietly yielding a right driver.
"""

import os
import sys

WRONG_DRIVERS = {
    # Leaves its link kind registered after a failed load and after unloading.
    "keeps_kind": [
        ("    if (err < 0) __rtnl_link_unregister(&dummy_link_ops);\n", ""),
        ("{ rtnl_link_unregister(&dummy_link_ops); }", "{}"),
    ],
    "length_cut_to_16_bits": [
        ("lstats->bytes += skb->len;", "lstats->bytes += u16(skb->len);"),
    ],
    "zero_check_skips_last_byte": [
        ("if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(address)))) return -EADDRNOTAVAIL;",
         "const u8 *a = static_cast<const u8 *>(nla_data(address));\n"
         "  if ((a[0] & 0x01) || !(a[0] | a[1] | a[2] | a[3] | a[4])) return -EADDRNOTAVAIL;"),
    ],
    "kind_set_after_registration": [
        ("dev->rtnl_link_ops = &dummy_link_ops;\n        err = register_netdevice(dev);",
         "err = register_netdevice(dev);\n        dev->rtnl_link_ops = &dummy_link_ops;"),
    ],
    "positive_registration_result_kept": [
        ("if (err < 0)\n          free_netdev(dev);\n        else\n          err = 0;",
         "if (err < 0) free_netdev(dev);"),
    ],
    "hw_features_assigned": [
        ("dev->hw_features |= features;", "dev->hw_features = features;"),
    ],
    "hw_enc_features_assigned": [
        ("dev->hw_enc_features |= features;", "dev->hw_enc_features = features;"),
    ],
    "runaway_device_loop": [
        ("i < numdummies && !err", "!err"),
    ],
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in WRONG_DRIVERS:
        sys.exit(f"usage: wrong_drivers.py {{{'|'.join(WRONG_DRIVERS)}}} SOURCE OUTPUT")
    name, source, output = sys.argv[1:]
    text = open(source).read()
    for old, new in WRONG_DRIVERS[name]:
        count = text.count(old)
        if count != 1:
            sys.exit(f"wrong_drivers.py: {name}: {source} holds {count} copies of {old!r}, not one")
        text = text.replace(old, new)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w") as f:
        f.write(f"// {name}: a wrong dummy driver made by wrong_drivers.py for the tests.\n" + text)


if __name__ == "__main__":
    main()
