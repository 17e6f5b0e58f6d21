"""Constants of the job library."""

# Identity type of a service identity (compared case-insensitively by its readers).
SERVICE_ID = "ServiceId"
