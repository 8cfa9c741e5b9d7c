/* Run-time assertions are compiled out of the image; only the static form
 * that xxhash uses remains. */
#ifndef BOOTIMAGE_ZSTD_ASSERT_H
#define BOOTIMAGE_ZSTD_ASSERT_H
#define assert(condition) ((void)0)
#ifndef __cplusplus
#define static_assert _Static_assert
#endif
#endif
