// A program that imports a function that only the other architecture's
// Windows exports (OTHER_ARCH_FUNCTION, from an import library made for it):
// the import check must refuse it, as Windows would refuse to start the
// program. It is never run, only read.
extern "C" void OTHER_ARCH_FUNCTION();

int main()
{
    OTHER_ARCH_FUNCTION();
    return 0;
}
