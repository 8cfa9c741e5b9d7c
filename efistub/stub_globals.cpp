/*
 * Defines the stub's shared pointers, all null until assigned.
 */
#include "efistub/stub_globals.h"

extern "C" {
void* firmware_system_table_pointer;
void* stub_loaded_image;
void* dxe_services_table;
void* memory_attribute_protocol;
const char* kaslr_blocking_option;
}
