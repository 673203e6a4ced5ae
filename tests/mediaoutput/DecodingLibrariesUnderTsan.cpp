// The decoding libraries are not built with ThreadSanitizer: their codec
// threads hand frame buffers over through reference counts the sanitizer
// cannot see, so it reports races inside them that are none. Reports whose
// stacks run through those libraries are left out; races between the
// output's own threads still show.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libavcodec.so\n"
           "race:libavutil.so\n"
           "race:libswresample.so\n"
           "race:libswscale.so\n";
}
