// The program's start-up and exit with nothing between: the part of the floor of the whole
// process that no pixel or byte of the image costs.
int main() { return 0; }
