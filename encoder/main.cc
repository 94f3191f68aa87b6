// qel_encoder: PNG images on standard input, one WebM (VP9) video on standard output.
// Not wired yet: ends as a start-up failure does.
int main() { return 1; }
