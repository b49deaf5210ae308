# Sourced by scripts/test.sh: installs R with the survey, sampling and haven packages from
# Debian when they are missing (the cross-checks of quelm.rake and quelm.calibrate against
# survey's rake() and calibrate() need survey, those of quelm.calibrate against calib() need
# sampling; the command-line test of SAS files writes its .sas7bdat file with haven); where
# there is no apt-get, those tests are skipped.
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
if ! command -v Rscript >/dev/null 2>&1 || ! Rscript -e 'library(survey); library(sampling); library(haven)' >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    echo "=== installing R and its survey, sampling and haven packages (Debian)"
    apt_install r-base-core r-cran-survey r-cran-sampling r-cran-haven
  else
    echo "apt-get not found: the R cross-checks of quelm.rake and quelm.calibrate will be skipped" >&2
  fi
fi
