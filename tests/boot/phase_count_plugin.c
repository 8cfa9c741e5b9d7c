/* A QEMU TCG plugin that counts the guest's executed instructions by boot
 * phase, for tests/boot/boot_cost.py. Counting starts when the instruction
 * at `start` runs and ends after the one at `stop`, which writes the counts
 * to `out`. A phase is a window of execution: it opens when its start
 * address runs and closes when its end address runs (`phase`: the end
 * instruction already belongs to the enclosing phase, for a call's return
 * address; `phase_through`: the end instruction still belongs to it, for an
 * IRETQ). Windows nest (a page fault inside the decode counts as a page
 * fault), a window's start running again inside it opens nothing more, and
 * whatever runs outside every window is "rest". A region counts the
 * instructions executed inside an address range, whatever the phase.
 *
 * QEMU counts a REP string instruction once per iteration, as -icount does;
 * the iterations after each first one are also counted apart ("repeats"),
 * so that a count with every REP instruction counted once can be given.
 *
 *   -plugin phase_count_plugin.so,out=FILE,start=ADDR,stop=ADDR,
 *           phase=NAME:START:END,phase_through=NAME:START:END,region=NAME:LO:HI
 *
 * Only the few calls of QEMU's plugin interface (version 1) that this uses
 * are declared here. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t index);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { max_names = 32, max_markers = 512, max_regions = 256, max_depth = 64, max_marks_per_insn = 4 };
enum marker_kind { marker_start, marker_end_before, marker_end_after };

struct marker {
  uint64_t address;
  int phase;
  enum marker_kind kind;
};
struct region {
  uint64_t low, high;
  int counter;
};
struct named_count {
  char name[64];
  uint64_t count;
  uint64_t repeats;
};

static struct named_count phases[max_names] = {{"rest", 0, 0}};
static int phase_count = 1;
static struct named_count counters[max_names];
static int counter_count;
static struct marker markers[max_markers];
static int marker_count;
static struct region regions[max_regions];
static int region_count;
static uint64_t start_address, stop_address;
static char out_path[4096];

static int stack[max_depth];
static int depth;  /* stack[depth - 1] is the open phase; 0 deep means rest */
static int counting;
static uint64_t total, total_repeats;
/* The REP instruction that ran last, 0 once anything else has run: QEMU
 * runs every further iteration as a block of that one instruction. */
static uint64_t last_rep_address;

/* Instructions of a translation block without markers, and how many of
 * them lie in each region they touch. */
struct block_info {
  uint32_t instructions;
  uint32_t hit_count;
  struct {
    int counter;
    uint32_t instructions;
  } hits[];
};

/* One instruction of a block that holds a marker (or the start and stop). */
struct insn_info {
  uint64_t address;
  int marks[max_marks_per_insn];
  int mark_count;
  int counter;  /* -1: in no region */
  int is_rep;   /* a string instruction with a REP prefix */
};

static int name_index(struct named_count* table, int* count, const char* name, size_t length) {
  for (int i = 0; i < *count; i++)
    if (strlen(table[i].name) == length && memcmp(table[i].name, name, length) == 0) return i;
  if (*count == max_names || length >= sizeof table[0].name) return -1;
  memcpy(table[*count].name, name, length);
  table[*count].name[length] = 0;
  return (*count)++;
}

static int open_phase(void) { return depth ? stack[depth - 1] : 0; }

static void write_counts(void) {
  FILE* f = fopen(out_path, "w");
  if (!f) return;
  fprintf(f, "total %llu %llu\n", (unsigned long long)total, (unsigned long long)total_repeats);
  for (int i = 0; i < phase_count; i++)
    fprintf(f, "phase %s %llu %llu\n", phases[i].name, (unsigned long long)phases[i].count,
            (unsigned long long)phases[i].repeats);
  for (int i = 0; i < counter_count; i++)
    fprintf(f, "region %s %llu\n", counters[i].name, (unsigned long long)counters[i].count);
  fprintf(f, "open_phases %d\n", depth);
  fclose(f);
}

static void block_executed(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  struct block_info* info = userdata;
  last_rep_address = 0;
  if (!counting) return;
  total += info->instructions;
  phases[open_phase()].count += info->instructions;
  for (uint32_t i = 0; i < info->hit_count; i++) counters[info->hits[i].counter].count += info->hits[i].instructions;
}

static void insn_executed(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  struct insn_info* info = userdata;
  if (!counting && info->address == start_address) counting = 1;
  if (!counting) {
    last_rep_address = 0;
    return;
  }
  for (int i = 0; i < info->mark_count; i++) {
    const struct marker* m = &markers[info->marks[i]];
    if (m->kind == marker_end_before && depth && stack[depth - 1] == m->phase) depth--;
  }
  for (int i = 0; i < info->mark_count; i++) {
    const struct marker* m = &markers[info->marks[i]];
    /* A REP instruction that opens a window runs again per iteration. */
    if (m->kind == marker_start && depth < max_depth && open_phase() != m->phase) stack[depth++] = m->phase;
  }
  total++;
  phases[open_phase()].count++;
  if (info->counter >= 0) counters[info->counter].count++;
  if (info->is_rep && last_rep_address == info->address) {
    total_repeats++;
    phases[open_phase()].repeats++;
  }
  last_rep_address = info->is_rep ? info->address : 0;
  for (int i = 0; i < info->mark_count; i++) {
    const struct marker* m = &markers[info->marks[i]];
    if (m->kind == marker_end_after && depth && stack[depth - 1] == m->phase) depth--;
  }
  if (info->address == stop_address) {
    write_counts();
    counting = 0;
  }
}

static int region_of(uint64_t address) {
  for (int i = 0; i < region_count; i++)
    if (address >= regions[i].low && address < regions[i].high) return regions[i].counter;
  return -1;
}

/* Legacy prefixes with F2 or F3 among them, an optional REX byte, then a
 * string opcode (INS, OUTS, MOVS, CMPS, STOS, LODS, SCAS). */
static int is_rep_string(const struct qemu_plugin_insn* insn) {
  const uint8_t* bytes = qemu_plugin_insn_data(insn);
  size_t n = qemu_plugin_insn_size(insn), i = 0;
  int rep = 0;
  for (; i < n; i++) {
    uint8_t b = bytes[i];
    if (b == 0xf2 || b == 0xf3)
      rep = 1;
    else if (!(b == 0x66 || b == 0x67 || b == 0x2e || b == 0x3e || b == 0x26 || b == 0x36 || b == 0x64 ||
               b == 0x65 || b == 0xf0))
      break;
  }
  if (i < n && (bytes[i] & 0xf0) == 0x40) i++;
  if (!rep || i >= n) return 0;
  uint8_t op = bytes[i];
  return (op >= 0x6c && op <= 0x6f) || (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
}

static int is_marked(uint64_t address) {
  if (address == start_address || address == stop_address) return 1;
  for (int i = 0; i < marker_count; i++)
    if (markers[i].address == address) return 1;
  return 0;
}

static void block_translated(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  size_t n = qemu_plugin_tb_n_insns(tb);
  int marked = 0;
  for (size_t i = 0; i < n && !marked; i++) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    marked = is_marked(qemu_plugin_insn_vaddr(insn)) || is_rep_string(insn);
  }
  if (marked) {
    for (size_t i = 0; i < n; i++) {
      struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
      struct insn_info* info = calloc(1, sizeof *info);
      info->address = qemu_plugin_insn_vaddr(insn);
      info->counter = region_of(info->address);
      info->is_rep = is_rep_string(insn);
      for (int m = 0; m < marker_count && info->mark_count < max_marks_per_insn; m++)
        if (markers[m].address == info->address) info->marks[info->mark_count++] = m;
      qemu_plugin_register_vcpu_insn_exec_cb(insn, insn_executed, QEMU_PLUGIN_CB_NO_REGS, info);
    }
    return;
  }
  struct block_info* info = calloc(1, sizeof *info + n * sizeof info->hits[0]);
  info->instructions = (uint32_t)n;
  for (size_t i = 0; i < n; i++) {
    int counter = region_of(qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, i)));
    if (counter < 0) continue;
    uint32_t h = 0;
    while (h < info->hit_count && info->hits[h].counter != counter) h++;
    if (h == info->hit_count) info->hits[info->hit_count++].counter = counter;
    info->hits[h].instructions++;
  }
  qemu_plugin_register_vcpu_tb_exec_cb(tb, block_executed, QEMU_PLUGIN_CB_NO_REGS, info);
}

/* NAME:A:B with A and B numbers; returns 0 on success. */
static int name_and_pair(const char* text, const char** name, size_t* length, uint64_t* a, uint64_t* b) {
  const char* colon = strchr(text, ':');
  if (!colon) return -1;
  char* end;
  *name = text;
  *length = (size_t)(colon - text);
  *a = strtoull(colon + 1, &end, 0);
  if (*end != ':') return -1;
  *b = strtoull(end + 1, &end, 0);
  return *end ? -1 : 0;
}

static int add_marker(uint64_t address, int phase, enum marker_kind kind) {
  if (marker_count == max_markers) return -1;
  markers[marker_count++] = (struct marker){address, phase, kind};
  return 0;
}

static int take_argument(const char* arg) {
  const char* value = strchr(arg, '=');
  if (!value) return -1;
  size_t key_length = (size_t)(value - arg);
  value++;
  const char* name;
  size_t length;
  uint64_t a, b;
  char* end;
#define KEY(text) (key_length == strlen(text) && memcmp(arg, text, key_length) == 0)
  if (KEY("out")) {
    snprintf(out_path, sizeof out_path, "%s", value);
    return 0;
  }
  if (KEY("start") || KEY("stop")) {
    uint64_t address = strtoull(value, &end, 0);
    if (*end) return -1;
    *(KEY("start") ? &start_address : &stop_address) = address;
    return 0;
  }
  if (name_and_pair(value, &name, &length, &a, &b)) return -1;
  if (KEY("phase") || KEY("phase_through")) {
    int phase = name_index(phases, &phase_count, name, length);
    if (phase < 0) return -1;
    return add_marker(a, phase, marker_start) || add_marker(b, phase, KEY("phase") ? marker_end_before : marker_end_after);
  }
  if (KEY("region")) {
    int counter = name_index(counters, &counter_count, name, length);
    if (counter < 0 || region_count == max_regions) return -1;
    regions[region_count++] = (struct region){a, b, counter};
    return 0;
  }
#undef KEY
  return -1;
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t* info,
                                                               int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; i++) {
    if (take_argument(argv[i])) {
      fprintf(stderr, "phase_count_plugin: bad argument %s\n", argv[i]);
      return -1;
    }
  }
  if (!out_path[0] || !start_address || !stop_address) {
    fprintf(stderr, "phase_count_plugin: out, start and stop are needed\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, block_translated);
  return 0;
}
