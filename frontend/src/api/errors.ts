export interface ApiRequestErrorInit {
  /** HTTP status; 0 when no answer came. */
  status?: number;
  code?: string;
  /** Seconds the service asked us to wait. */
  retryAfter?: number;
  body?: Record<string, unknown>;
}

export class ApiRequestError extends Error {
  readonly status: number;
  readonly code: string;
  readonly retryAfter: number;
  readonly body: Record<string, unknown>;

  constructor(message: string, init: ApiRequestErrorInit = {}) {
    super(message);
    this.name = 'ApiRequestError';
    this.status = init.status ?? 0;
    this.code = init.code ?? '';
    this.retryAfter = init.retryAfter ?? 0;
    this.body = init.body ?? {};
  }
}
