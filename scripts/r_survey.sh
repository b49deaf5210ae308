# Sourced by scripts/test.sh: installs R with the survey package from Debian when it is
# missing (the cross-check of quelm.rake against survey's rake() needs them); where there is
# no apt-get, that test is skipped.
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
if ! command -v Rscript >/dev/null 2>&1 || ! Rscript -e 'library(survey)' >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    echo "=== installing R and its survey package (Debian)"
    apt_install r-base-core r-cran-survey
  else
    echo "apt-get not found: the R cross-check of quelm.rake will be skipped" >&2
  fi
fi
