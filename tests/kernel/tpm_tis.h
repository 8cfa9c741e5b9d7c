// A TPM behind the PC Client FIFO (TIS) interface at its fixed address,
// locality 0: one command at a time, polled.
#pragma once

#include <stddef.h>
#include <stdint.h>

// DID_VID of the TPM at locality 0, or 0 when no TPM answers there.
uint32_t tpm_tis_probe();

// Sends a command and reads its response (at most capacity bytes): null on
// success with *response_bytes set, else what went wrong.
const char* tpm_tis_transact(const uint8_t* command, size_t command_bytes, uint8_t* response, size_t capacity,
                             size_t* response_bytes);
