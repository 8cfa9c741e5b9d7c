// Writes the fuzzer's seed corpus: generated instruction buffers of both
// modes, each behind the control byte the fuzz target reads (bit 0: mode).
//
//   insn_decoder_seeds DIR COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "instruction_streams.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DIR COUNT\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  long count = strtol(argv[2], nullptr, 10);
  decoder_streams::stream_generator gen64(1, true), gen32(2, false);
  for (long i = 0; i < count; ++i) {
    bool long_mode = i % 2 == 0;
    decoder_streams::generated_instruction g = long_mode ? gen64.next() : gen32.next();
    std::string path = dir + "/seed-" + std::to_string(i);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
      perror(path.c_str());
      return 1;
    }
    unsigned char control = static_cast<unsigned char>((long_mode ? 1 : 0) | ((i % 8) << 1));
    fputc(control, f);
    fwrite(g.bytes.data(), 1, g.bytes.size(), f);
    if (fclose(f) != 0) return 1;
  }
  return 0;
}
