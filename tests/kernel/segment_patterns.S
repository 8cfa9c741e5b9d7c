// The known contents of each loadable segment (see kernel_layout.h).
#include "kernel_layout.h"

.macro pattern_block name, seed, words
  .balign 4
  .globl \name
\name:
  .set .Lpattern_word, \seed
  .rept \words
  .set .Lpattern_word, (.Lpattern_word * PATTERN_MULTIPLIER + PATTERN_INCREMENT) & 0xffffffff
  .long .Lpattern_word
  .endr
.endm

  .section .pattern_text_head, "ax"
  pattern_block pattern_text_head, PATTERN_SEED_TEXT_HEAD, PATTERN_HEAD_WORDS
  .section .pattern_text_tail, "ax"
  pattern_block pattern_text_tail, PATTERN_SEED_TEXT_TAIL, PATTERN_TAIL_WORDS
  .section .pattern_rodata_head, "a"
  pattern_block pattern_rodata_head, PATTERN_SEED_RODATA_HEAD, PATTERN_HEAD_WORDS
  .section .pattern_rodata_tail, "a"
  pattern_block pattern_rodata_tail, PATTERN_SEED_RODATA_TAIL, PATTERN_TAIL_WORDS
  .section .pattern_data_head, "aw"
  pattern_block pattern_data_head, PATTERN_SEED_DATA_HEAD, PATTERN_HEAD_WORDS
  .section .pattern_data_tail, "aw"
  pattern_block pattern_data_tail, PATTERN_SEED_DATA_TAIL, PATTERN_TAIL_WORDS

  .section .note.GNU-stack, "", @progbits
