// Code-generation hooks of the simulated kernel. Both are reached with the
// caller's registers live, so they must touch nothing.
	.text
	.globl sim_fentry
	.type sim_fentry, @function
sim_fentry:
	ret
	.size sim_fentry, . - sim_fentry

	.globl sim_return_thunk
	.type sim_return_thunk, @function
sim_return_thunk:
	ret
	.size sim_return_thunk, . - sim_return_thunk

	.section .note.GNU-stack, "", @progbits
