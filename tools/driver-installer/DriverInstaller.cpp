// Placeholder until the driver tool is written.
int main() { return 1; }
