# Sourced by scripts/test.sh: installs R with the survey and haven packages from Debian when
# they are missing (the cross-check of quelm.rake against survey's rake() needs survey; the
# command-line test of SAS files writes its .sas7bdat file with haven); where there is no
# apt-get, those tests are skipped.
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
if ! command -v Rscript >/dev/null 2>&1 || ! Rscript -e 'library(survey); library(haven)' >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    echo "=== installing R and its survey and haven packages (Debian)"
    apt_install r-base-core r-cran-survey r-cran-haven
  else
    echo "apt-get not found: the R cross-check of quelm.rake will be skipped" >&2
  fi
fi
