// Included first in every freestanding unit: with every symbol hidden the
// compiler reaches globals instruction-relative, never through a GOT.
#pragma GCC visibility push(hidden)
