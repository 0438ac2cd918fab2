// The yardstick of the entry's benchmark: a program that does nothing,
// linked with the same libraries as vormeld.
int main() { return 0; }
