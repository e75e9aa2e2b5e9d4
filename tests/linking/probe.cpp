// Links the shell's targets and does nothing: only its needed libraries matter.
int main() { return 0; }
