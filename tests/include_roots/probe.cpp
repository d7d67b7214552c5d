// Compiled only to see whether TESSADON_PROBE_HEADER is on the include path.
#include TESSADON_PROBE_HEADER
