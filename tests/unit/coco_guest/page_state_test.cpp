#include "coco_guest_support.h"
