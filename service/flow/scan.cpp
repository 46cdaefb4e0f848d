#include "service/flow/scan.h"

#include <bit>
#include <cstring>

#include "service/util/json/grammar.h"
#include "service/util/strings/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTREL_SCAN_AVX2 1
#endif

namespace vantrel::flow::scan {

namespace {

// One 64-byte block of text as bit masks, bit i for byte i.
struct Block {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;   // '{' or '['
  uint64_t close = 0;  // '}' or ']'
  uint64_t comma = 0;
};

// '{' | 0x20 == '{' and '[' | 0x20 == '{'; likewise '}' and ']': one compare finds both
// brackets of a kind.
constexpr char kFoldCase = 0x20;

[[maybe_unused]] void ClassifyPortable(const char* p, Block* b) {
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    const char c = p[i];
    const char folded = static_cast<char>(c | kFoldCase);
    if (c == '"') b->quote |= bit;
    if (c == '\\') b->backslash |= bit;
    if (c == ',') b->comma |= bit;
    if (folded == '{') b->open |= bit;
    if (folded == '}') b->close |= bit;
  }
}

#if defined(__SSE2__)
void ClassifySSE2(const char* p, Block* b) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i fold = _mm_set1_epi8(kFoldCase);
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i f = _mm_or_si128(v, fold);
    auto mask = [&](__m128i x, __m128i c) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, c)))) << (16 * i);
    };
    b->quote |= mask(v, quote);
    b->backslash |= mask(v, backslash);
    b->comma |= mask(v, comma);
    b->open |= mask(f, open);
    b->close |= mask(f, close);
  }
}
#endif

#if defined(VANTREL_SCAN_AVX2)
// A lambda would not inherit the avx2 target of its enclosing function, so this is a function.
__attribute__((target("avx2"))) inline uint64_t MaskAVX2(__m256i l, __m256i h, __m256i c) {
  const auto ml = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(l, c)));
  const auto mh = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(h, c)));
  return static_cast<uint64_t>(ml) | (static_cast<uint64_t>(mh) << 32);
}

__attribute__((target("avx2"))) void ClassifyAVX2(const char* p, Block* b) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  const __m256i fold = _mm256_set1_epi8(kFoldCase);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i flo = _mm256_or_si256(lo, fold);
  const __m256i fhi = _mm256_or_si256(hi, fold);
  b->quote = MaskAVX2(lo, hi, quote);
  b->backslash = MaskAVX2(lo, hi, backslash);
  b->comma = MaskAVX2(lo, hi, comma);
  b->open = MaskAVX2(flo, fhi, open);
  b->close = MaskAVX2(flo, fhi, close);
}
#endif


// Bit i set when byte i follows an escaping backslash. *carry is 1 when the previous
// block ended with an escaping backslash, and is set for the next block the same way.
// Backslashes are rare in variables texts, so a loop over them is cheap enough.
uint64_t EscapedBytes(uint64_t backslash, uint64_t* carry) {
  uint64_t escaped = *carry;
  *carry = 0;
  backslash &= ~escaped;  // an escaped backslash escapes nothing
  while (backslash) {
    const int i = std::countr_zero(backslash);
    if (i == 63) {
      *carry = 1;
      break;
    }
    const uint64_t next = uint64_t{1} << (i + 1);
    escaped |= next;
    backslash &= ~(next | (uint64_t{1} << i));
  }
  return escaped;
}

// Bit i set when an odd number of quote bits lie at or below i: the bytes from an opening
// quote up to (not including) its closing quote.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

size_t SkipString(std::string_view s, size_t pos, bool* escaped) {
  // Forward, 16 bytes at a time while they are there: a backslash escapes the byte after
  // it, the first quote not escaped closes the string. Most strings in variables are short,
  // so this beats a library search per quote.
  const char* base = s.data();
  const size_t n = s.size();
  size_t i = pos + 1;
  bool seen = false;
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
      const auto hits = static_cast<uint32_t>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
      if (hits == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(std::countr_zero(hits));
    }
#endif
    const char c = base[i];
    if (c == '"') {
      *escaped = seen;
      return i + 1;
    }
    if (c == '\\') {
      seen = true;
      i += 2;
    } else {
      ++i;
    }
  }
  return kNotFound;
}

namespace {

// The search itself, over blocks classified by Classify. Instantiated once per classifier so
// that each copy is compiled for the instructions its classifier needs.
template <void (*Classify)(const char*, Block*)>
inline __attribute__((always_inline)) size_t FindSeparatorWith(std::string_view s, size_t pos, uint64_t count) {
  const size_t n = s.size();
  uint64_t depth = 0;
  uint64_t in_string = 0;  // all ones when the previous block ended inside a string
  uint64_t escape_carry = 0;
  // Fewer bytes left than count: no comma can be the count-th, so only brackets matter (the
  // usual case, stepping over a whole value), and the block loop skips the commas.
  const bool commas_matter = pos < n && count <= n - pos;
  char tail[64];
  while (pos < n) {
    const size_t avail = n - pos;
    const char* p = s.data() + pos;
    if (avail < 64) {
      // White space pads the last block: it is neither structure nor string.
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, avail);
      p = tail;
    }
    Block b;
    Classify(p, &b);
    if (b.backslash | escape_carry) b.quote &= ~EscapedBytes(b.backslash, &escape_carry);
    const uint64_t strings = PrefixXor(b.quote) ^ in_string;
    in_string = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
    const uint64_t open = b.open & ~strings;
    const uint64_t close = b.close & ~strings;
    uint64_t comma = commas_matter ? b.comma & ~strings : 0;

    const auto closes = static_cast<uint64_t>(std::popcount(close));
    if (depth > closes) {
      // Deep inside a nested value for the whole block: nothing here can be ours.
      depth += static_cast<uint64_t>(std::popcount(open)) - closes;
      pos += 64;
      continue;
    }
    if (depth == 0 && (open | close) == 0) {
      const auto commas = static_cast<uint64_t>(std::popcount(comma));
      if (commas < count) {
        count -= commas;
        pos += 64;
        continue;
      }
      for (uint64_t k = 1; k < count; ++k) comma &= comma - 1;
      return pos + static_cast<size_t>(std::countr_zero(comma));
    }
    uint64_t events = open | close | comma;
    while (events) {
      const uint64_t bit = events & (~events + 1);
      events ^= bit;
      if (open & bit) {
        ++depth;
      } else if (close & bit) {
        if (depth == 0) return pos + static_cast<size_t>(std::countr_zero(bit));
        --depth;
      } else if (depth == 0 && --count == 0) {
        return pos + static_cast<size_t>(std::countr_zero(bit));
      }
    }
    pos += 64;
  }
  return kNotFound;
}

#if defined(VANTREL_SCAN_AVX2)
// Built for AVX2 machines, which all have POPCNT and BMI: the bit counting and the classifier
// are inlined instead of called.
__attribute__((target("avx2,popcnt,bmi,bmi2"))) size_t FindSeparatorAVX2(std::string_view s, size_t pos,
                                                                          uint64_t count) {
  return FindSeparatorWith<ClassifyAVX2>(s, pos, count);
}
#endif

size_t FindSeparatorBase(std::string_view s, size_t pos, uint64_t count) {
#if defined(__SSE2__)
  return FindSeparatorWith<ClassifySSE2>(s, pos, count);
#else
  return FindSeparatorWith<ClassifyPortable>(s, pos, count);
#endif
}

using FindSeparatorFn = size_t (*)(std::string_view, size_t, uint64_t);

FindSeparatorFn PickFindSeparator() {
#if defined(VANTREL_SCAN_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
      __builtin_cpu_supports("bmi2")) {
    return FindSeparatorAVX2;
  }
#endif
  return FindSeparatorBase;
}

}  // namespace

size_t FindSeparator(std::string_view s, size_t pos, uint64_t count) {
  // Chosen once for the machine, on first use; read-only afterwards.
  static const FindSeparatorFn find = PickFindSeparator();
  return find(s, pos, count);
}

void AppendUnescaped(std::string& out, std::string_view body) {
  size_t i = 0;
  while (i < body.size()) {
    const size_t bs = body.find('\\', i);
    if (bs == std::string_view::npos || bs + 1 >= body.size()) {
      out.append(body.substr(i));
      return;
    }
    out.append(body.substr(i, bs - i));
    // An escape the grammar does not know keeps its letter: the scanner never refuses a text.
    const json::Escape esc = json::DecodeEscape(body, bs + 1);
    if (!esc.ok) {
      out += body[bs + 1];
      i = bs + 2;
      continue;
    }
    strings::utf8::Append(out, esc.cp);
    i = esc.end;
  }
}

}  // namespace vantrel::flow::scan
