/* Real encodings of the instructions a simulated SEV-ES guest intercepts,
 * each between vc_insn_NAME and vc_insn_NAME_end. Read only as bytes: the
 * #VC handler copies 15 bytes from the interrupted rip, so filler follows. */
#define INTERCEPTED(name, ...) \
	.globl vc_insn_##name; vc_insn_##name: __VA_ARGS__; \
	.globl vc_insn_##name##_end; vc_insn_##name##_end:

	.section .rodata.vc_instructions, "a"
#include "simulated_instructions.def"
	.fill 16, 1, 0xcc

	.section .note.GNU-stack, "", @progbits
