/* The lower bound for the JNI writer: the same workload (a bold header row, then ROWS rows of ten
 * string cells) written by a plain C program on libxlsxwriter in constant-memory mode.
 * Usage: plain_writer ROWS OUTPUT */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <xlsxwriter.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ROWS OUTPUT\n", argv[0]);
    return 2;
  }
  const long rows = atol(argv[1]);
  const double start = now();
  lxw_workbook_options options = {.constant_memory = LXW_TRUE, .tmpdir = NULL, .use_zip64 = LXW_TRUE};
  lxw_workbook* book = workbook_new_opt(argv[2], &options);
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Bench");
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  char text[64];
  for (int c = 0; c < 10; c++) {
    snprintf(text, sizeof text, "column %d", c);
    worksheet_write_string(sheet, 0, (lxw_col_t)c, text, bold);
  }
  for (long r = 0; r < rows; r++) {
    for (int c = 0; c < 10; c++) {
      snprintf(text, sizeof text, "row %ld cell %d", r, c);
      worksheet_write_string(sheet, (lxw_row_t)(r + 1), (lxw_col_t)c, text, NULL);
    }
  }
  if (workbook_close(book) != LXW_NO_ERROR) return 1;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("plain-c    rows=%ld wall=%.2fs peak_rss=%ldMiB\n", rows, now() - start, usage.ru_maxrss / 1024);
  return 0;
}
