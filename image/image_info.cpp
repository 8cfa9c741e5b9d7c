// What the image tells outside loaders about itself.
#include "image/boot_data_node.h"
#include "image/image_info_block.h"

extern "C" __attribute__((used)) const image_info_block image_info = {
    image_info_magic,
    sizeof(image_info_block),
    sizeof(image_info_block),
    highest_boot_data_node_type,
};
