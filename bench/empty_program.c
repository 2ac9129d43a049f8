/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The anchor of udev_bench: the cheapest program the device manager could start, a C program that does
 * nothing, linked the default way. */
int main(void) {
    return 0;
}
