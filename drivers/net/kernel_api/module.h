// The records through which the kernel proper loads a module: the module
// record, parameter descriptors and the interface-version table.
#pragma once

#include "drivers/net/kernel_api/types.h"

struct module {
  char name[56];
  int (*init)(void);
  void (*exit)(void);
};
static_assert(offsetof(module, init) == 56 && offsetof(module, exit) == 64 && sizeof(module) == 72);

struct kernel_param;

struct kernel_param_ops {
  u32 flags;
  u32 reserved;
  int (*set)(const char *val, const kernel_param *kp);
  int (*get)(char *buffer, const kernel_param *kp);
  void (*free)(void *arg);
};
static_assert(offsetof(kernel_param_ops, set) == 8 && offsetof(kernel_param_ops, free) == 24 &&
              sizeof(kernel_param_ops) == 32);

struct kernel_param {
  const char *name;
  module *mod;
  const kernel_param_ops *ops;
  u16 perm;
  s8 level;
  u8 flags;
  u32 reserved;
  void *arg;
};
static_assert(offsetof(kernel_param, perm) == 24 && offsetof(kernel_param, level) == 26 &&
              offsetof(kernel_param, flags) == 27 && offsetof(kernel_param, arg) == 32 &&
              sizeof(kernel_param) == 40);

// One entry of a module's "__versions" section.
struct modversion_info {
  u64 checksum;
  char name[56];
};
static_assert(offsetof(modversion_info, name) == 8 && sizeof(modversion_info) == 64);

extern "C" const kernel_param_ops param_ops_int;
