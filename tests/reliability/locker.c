/* Windows helper (cross-built by faults.sh): holds a file open without any
 * sharing until a stop file exists or 120 s have passed, as another program
 * using an installed file would. Prints "locked" once it holds the file.
 *   locker.exe FILE STOPFILE */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    HANDLE h = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    printf("locked\n");
    fflush(stdout);
    for (int i = 0; i < 1200 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    CloseHandle(h);
    return 0;
}
