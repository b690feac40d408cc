# The sample job: one serial step that waits for the file "marker" in its initial directory,
# then writes its user, step id and directory to sample.out. Mail when it completes.
# @ job_name = sample
# @ executable = sample_job.sh
# @ arguments = marker
# @ output = sample.out
# @ error = sample.err
# @ notification = complete
# @ queue
