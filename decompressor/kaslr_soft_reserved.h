// Whether memory the firmware marks specific-purpose (soft-reserved) must
// be left alone. The EFI stub's option "efi=nosoftreserve" decides it there;
// the boot-protocol road has no such option.
#pragma once

extern "C" {
bool honour_soft_reserved();
}
