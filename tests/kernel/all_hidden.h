// Forced into every unit of the test kernel: with every symbol hidden the
// position-independent units reach globals instruction-relative, never
// through a GOT, which would hold addresses nobody relocates.
#pragma GCC visibility push(hidden)
