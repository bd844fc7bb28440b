// The floor of a launch: linked against the same shared libraries as the launcher and ends at once. A
// launch that only hands over to the running instance is measured against it.
int main() {
  return 0;
}
